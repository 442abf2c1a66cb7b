// The kc41 family's SD pad bank through the stack: a UHS-I card's voltage switch writes the
// chip's own 1.8 V code (kc41 and kc41a in PHY 0x08 bits 9:6, by IC version on kc41; kc42
// and kc42a in their regulator select), the alternate code after a first switch that
// failed, and the 3.3 V code again when the card is released. The model's pads run only
// at the chip's own codes, so a wrong one leaves the card without a bus.
#include <hwsim/cards/faults.h>

#include "e2e_sd_fixture.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using reader_test::ChipId;

struct bank_case {
    const char* name;
    ChipId chip;
    int ic_version; // -1: the model's own
    bool alternate; // the first CMD11 fails: the second round takes the alternate code
    unsigned code_1v8, code_3v3;
};

void PrintTo(const bank_case& c, std::ostream* os) { *os << c.name; }

const bank_case cases[] = {
    {"Kc41Ic0", ChipId::kc41, 0, false, 0x1, 0xF},  {"Kc41Ic0Alternate", ChipId::kc41, 0, true, 0x2, 0xF},
    {"Kc41Ic1", ChipId::kc41, 1, false, 0x2, 0xF},  {"Kc41Ic1Alternate", ChipId::kc41, 1, true, 0x4, 0xF},
    {"Kc41a", ChipId::kc41a, -1, false, 0x4, 0xF},  {"Kc41aAlternate", ChipId::kc41a, -1, true, 0x5, 0xF},
    {"Kc42", ChipId::kc42, -1, false, 2, 7},        {"Kc42Alternate", ChipId::kc42, -1, true, 3, 7},
    {"Kc42a", ChipId::kc42a, -1, false, 3, 7},      {"Kc42aAlternate", ChipId::kc42a, -1, true, 4, 7},
};

class E2eKc41BankVoltage : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<bank_case> {
protected:
    unsigned bank_code()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        switch (GetParam().chip) {
        case ChipId::kc42: return chip().reg_view(0xFF78) & 7u;
        case ChipId::kc42a: return chip().reg_view(0xFF71) & 7u;
        default: return (chip().phy(0x08) >> 6) & 0xFu;
        }
    }
    uint8_t reg(uint16_t addr)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().reg_view(addr);
    }
};

TEST_P(E2eKc41BankVoltage, SwitchAndReleaseWriteTheChipsCodes)
{
    const bank_case& c = GetParam();
    const bool regulator = c.chip == ChipId::kc42 || c.chip == ChipId::kc42a;
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = "uhs-sdr104";
    if (c.ic_version >= 0)
        setup.firmware = [this, v = uint8_t(c.ic_version)](hwsim::Machine&) { function().chip().set_ic_version(v); };
    run_sd(
        setup,
        [&] {
            EXPECT_EQ(sd()->sd_type & SD_TYPE_SDR104, SD_TYPE_SDR104);
            EXPECT_EQ(bank_code(), c.code_1v8);
            EXPECT_EQ((sd_record()->fallback_flags & SD_FB_ALT_BANK) != 0, c.alternate);
            if (regulator) {
                EXPECT_EQ(reg(0xFDA6) & 0x80, 0x80) << "the pad bank flag follows the regulator";
            }
            const std::vector<UCHAR> data = pattern(16 * reader_test::BLOCK, 2);
            ASSERT_EQ(write(128, data).srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(card_bytes(128, 16 * reader_test::BLOCK), data);
            remove_card();
            EXPECT_TRUE(wait_gone());
            EXPECT_EQ(bank_code(), c.code_3v3) << "released at 3.3 V";
            if (regulator) {
                EXPECT_EQ(reg(0xFDA6) & 0x80, 0x00);
            }
        },
        [&](cr*) {
            if (c.alternate) {
                std::lock_guard<std::recursive_mutex> guard(function().lock());
                card().faults().add(Fault{FaultKind::SwitchLinesStayHigh, 11, false, 1, 1});
            }
        });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc41BankVoltage, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<bank_case>& info) { return std::string(info.param.name); });

} // namespace
