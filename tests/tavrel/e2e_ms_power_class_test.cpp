// A Memory Stick XC card on the 4-bit bus is moved to the highest power class that both
// the reader's setting (MsPwrClassEn) and the card's sub-class allow; a card that refuses
// the class asked for is brought up again and asked for the class below; a card on the
// 8-bit bus is left in class 0. Through the whole stack, then data byte for byte.
#include "e2e_ms_fixture.h"

namespace {

using hwsim::kc::ChipId;

constexpr UCHAR TPC_WRITE_REG = 0x0B, TPC_SET_CMD = 0x0E, CMD_POWER_CLASS = 0x16;

struct PowerClassCase {
    const char* name;
    uint8_t if_mode;          // 0: a 4-bit card, 7: the 8-bit bus too
    uint8_t power_class_mode; // the card's sub-class: the highest class it offers
    const char* parameters;
    bool refuses_first;       // the card answers the first change with ERR
    unsigned expected_class;
    std::vector<unsigned> asked; // the classes the driver asked for, in order
};

void PrintTo(const PowerClassCase& c, std::ostream* os) { *os << c.name; }

class MsXcPowerClass : public e2e_ms::MsReaderTest, public ::testing::WithParamInterface<PowerClassCase> {
protected:
    // The class of every power-class change that reached the card: the data count written
    // (WRITE_REG, its second byte) right before the command.
    std::vector<unsigned> changes_asked()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        std::vector<unsigned> out;
        int written = -1;
        for (const auto& e : chip().journal().entries()) {
            if (e.access != hwsim::kc::Access::ms_tpc)
                continue;
            if (written >= 0 && e.addr == TPC_SET_CMD && (e.value >> 24) == CMD_POWER_CLASS)
                out.push_back(unsigned(written));
            written = e.addr == TPC_WRITE_REG ? int((e.value >> 16) & 0xFF) : -1;
        }
        return out;
    }
};

TEST_P(MsXcPowerClass, HighestClassBothAllow)
{
    const PowerClassCase c = GetParam();
    hwsim::cards::MsProfile p = profile("ms-xc");
    p.if_mode = c.if_mode;
    p.power_class_mode = c.power_class_mode;
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc51;
    setup.parameters = c.parameters;
    run_ms(setup, p, [&] {
        EXPECT_EQ(ms().power_class(), c.expected_class);
        EXPECT_EQ(changes_asked(), c.asked);
        EXPECT_EQ(ms_record()->interface_byte, c.if_mode == 7 ? 0x18 : 0x10);
        const std::vector<UCHAR> data = pattern(32 * 512, 5);
        ASSERT_EQ(write(2000, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ms_bytes(2000, ULONG(data.size())), data);
    }, true, [&](hwsim::cards::MsCard& card) {
        if (!c.refuses_first)
            return;
        hwsim::cards::Fault refuse;
        refuse.kind = hwsim::cards::FaultKind::CardError;
        refuse.command = CMD_POWER_CLASS;
        refuse.app = true;
        card.faults().add(refuse);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MsXcPowerClass,
    ::testing::Values(PowerClassCase{"CardOffersTwo", 0, 2, "", false, 2, {2}},
                      PowerClassCase{"CardOffersOne", 0, 1, "", false, 1, {1}},
                      PowerClassCase{"CardOffersNone", 0, 0, "", false, 0, {}},
                      PowerClassCase{"ReaderAllowsOne", 0, 2, "\"MsPwrClassEn\"=dword:00000001\n", false, 1, {1}},
                      PowerClassCase{"ReaderAllowsTwoOnly", 0, 2, "\"MsPwrClassEn\"=dword:00000002\n", false, 2, {2}},
                      PowerClassCase{"ReaderAllowsNone", 0, 2, "\"MsPwrClassEn\"=dword:00000000\n", false, 0, {}},
                      PowerClassCase{"RefusedThenTheClassBelow", 0, 2, "", true, 1, {2, 1}},
                      PowerClassCase{"EightBitBusStaysInClassZero", 7, 2, "", false, 0, {}}),
    [](const ::testing::TestParamInfo<PowerClassCase>& info) { return std::string(info.param.name); });

} // namespace
