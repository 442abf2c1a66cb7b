// The PCI Express PHY calibrations of the kc41 family through a whole start: kc42 from IC
// version 3 loads its PHY's auto-K result into 0xFF74, without which its link stays at
// 2.5 GT/s; kc41a's first IC version with SaveOOBSAutoKEnable runs the OOBS detector
// calibration once and keeps the result in PHY 0x00, leaving calibration mode afterwards.
#include "e2e_sd_fixture.h"

namespace {

using reader_test::ChipId;

struct auto_k_case {
    const char* name;
    uint8_t ic_version, calibration;
    UCHAR ff74;          // after the start
    uint32_t link_speed; // both ends, once the reader runs
};

void PrintTo(const auto_k_case& c, std::ostream* os) { *os << c.name; }

const auto_k_case kc42_cases[] = {
    {"Ic3", 3, 0x9, 0x89, 2},
    {"Ic3OtherResult", 3, 0x3, 0x83, 2},
    {"Ic4", 4, 0xC, 0x8C, 2},
    // Before IC version 3 the chip runs on its fixed setting: 0xFF74 stays as it was.
    {"Ic2", 2, 0x9, 0x00, 2},
};

class E2eKc41AutoK : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<auto_k_case> {
protected:
    uint8_t reg(uint16_t addr)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().reg_view(addr);
    }
    uint16_t phy(uint16_t addr)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().phy(addr);
    }
};

TEST_P(E2eKc41AutoK, Kc42LoadsThePhysResult)
{
    const auto_k_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc42;
    setup.firmware = [this, c](hwsim::Machine&) {
        function().chip().set_ic_version(c.ic_version);
        function().chip().set_pcie_calibration(c.calibration, 0x6);
    };
    run_sd(setup, [&] {
        EXPECT_EQ(reg(0xFF74), c.ff74);
        const std::vector<UCHAR> data = pattern(8 * reader_test::BLOCK, 4);
        ASSERT_EQ(write(700, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(700, 8 * reader_test::BLOCK), data);
        const uint32_t port = machine.config_read(0, 0x1C, 0, core()->host_pcie_cap + 0x12, 2);
        const uint32_t reader = machine.config_read(1, 0, 0, core()->dev_pcie_cap + 0x12, 2);
        EXPECT_EQ(port & 0xF, c.link_speed);
        EXPECT_EQ(reader & 0xF, c.link_speed);
    });
}

INSTANTIATE_TEST_SUITE_P(Kc42, E2eKc41AutoK, ::testing::ValuesIn(kc42_cases),
                         [](const ::testing::TestParamInfo<auto_k_case>& info) { return std::string(info.param.name); });

// kc41a's first IC: the calibrated value (the model's 0xB) lands in PHY 0x00 bits 15:12 with
// bit 2 marking it done; the calibration mode is left. Without the setting PHY 0x00 has none.
class E2eKc41aOobsAutoK : public E2eKc41AutoK {};

TEST_P(E2eKc41aOobsAutoK, CalibratesItsOobsDetector)
{
    const bool enabled = GetParam().calibration != 0;
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc41a;
    if (enabled)
        setup.parameters = "\"SaveOOBSAutoKEnable\"=dword:00000001\n";
    setup.firmware = [this](hwsim::Machine&) { function().chip().set_pcie_calibration(0x9, 0xB); };
    run_sd(setup, [&] {
        if (enabled) {
            EXPECT_EQ(phy(0x00) & 0xF004, 0xB004);
        } else {
            EXPECT_EQ(phy(0x00) & 0x0004, 0);
        }
        EXPECT_EQ(reg(0xFD57) & 0x02, 0) << "calibration mode left";
        EXPECT_EQ(phy(0x04) & 0x8000, 0);
        EXPECT_EQ(phy(0x10), 0);
        const std::vector<UCHAR> data = pattern(8 * reader_test::BLOCK, 5);
        ASSERT_EQ(write(40, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(40, 8 * reader_test::BLOCK), data);
    });
}

// `calibration` 1: SaveOOBSAutoKEnable set; 0: left at its default.
const auto_k_case oobs_cases[] = {
    {"Enabled", 0, 1, 0, 0},
    {"Default", 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Kc41a, E2eKc41aOobsAutoK, ::testing::ValuesIn(oobs_cases),
                         [](const ::testing::TestParamInfo<auto_k_case>& info) { return std::string(info.param.name); });

} // namespace
