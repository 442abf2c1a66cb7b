// DDR200 on kc32 and kc53: the fall-backs of the chips' switch function when the reader,
// the card's marks or the card itself do not allow DDR200; the DDR200 marks of SCR and CID.
#include "e2e_sd_fixture.h"
#include "tavrel/host/kc32_chip.h"

namespace {

using hwsim::cards::CardProfile;
using hwsim::kc::ChipId;

CardProfile ddr200_card()
{
    CardProfile p;
    EXPECT_TRUE(hwsim::cards::builtin_profile("uhs-ddr200", &p));
    return p;
}

struct ddr200_case {
    const char* name;
    ChipId chip;
    CardProfile (*profile)();
    const char* parameters; // registry lines of the chip's key
    // expected
    ULONG mode;              // sd_type bits 0x7F01
    uint32_t bus_hz;
    UCHAR switch_fail;       // modes barred in the identification attempts
};

const ddr200_case cases[] = {
    // (The card reaching DDR200 is in the identification table.)
    // The reader's settings leave DDR200 out: the group-1 choice, SDR104.
    {"Ddr200Disabled", ChipId::kc32, ddr200_card, "\"Ddr200Enable\"=dword:00000000\n", SD_TYPE_SDR104, 206000000, 0},
    // A card whose CID is not one of the DDR200 marks is never offered DDR200.
    {"CardNotMarked", ChipId::kc32,
     [] {
         CardProfile p = ddr200_card();
         p.cid[4] = 'X';
         return p;
     },
     "", SD_TYPE_SDR104, 206000000, 0},
    // The card reports DDR200 busy: the switch fails and bars DDR200 for the rest of the
    // reset; the next identification round runs without the switch, at default speed.
    {"Ddr200Busy", ChipId::kc53,
     [] {
         CardProfile p = ddr200_card();
         p.switch_status[26] |= 0x40;
         return p;
     },
     "", 0, 23500000, 0x40},
};

void PrintTo(const ddr200_case& c, std::ostream* os) { *os << c.name; }

class E2eKc32Ddr200 : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<ddr200_case> {};

TEST_P(E2eKc32Ddr200, ModeAndData)
{
    const ddr200_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card_profile = c.profile();
    setup.parameters = c.parameters;
    run_sd(setup, [&] {
        EXPECT_EQ(sd()->sd_type & 0x7F01, c.mode);
        EXPECT_EQ(card().conditions().clock_hz, c.bus_hz);
        EXPECT_EQ(card().conditions().width, 4u);
        EXPECT_EQ(sd()->sd_switch_fail, c.switch_fail);
        const std::vector<UCHAR> data = pattern(64 * 1024, 7);
        ASSERT_EQ(write(2048, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(2048, data.size()), data);
        std::vector<UCHAR> got;
        ASSERT_EQ(read(2048, ULONG(data.size() / reader_test::BLOCK), &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, data);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eKc32Ddr200, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<ddr200_case>& info) { return info.param.name; });

// Each mark that makes a card a DDR200 card, and a near miss of each.
TEST(Kc32Ddr200Marks, ScrAndCid)
{
    struct mark {
        const char* name;
        UCHAR scr[8];
        UCHAR cid[16];
        bool ddr200;
    };
    const mark marks[] = {
        {"Scr3309Cid7", {0, 0, 0, 0, '3', '3', '0', '9'}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x70}, true},
        {"Scr3309CidOther", {0, 0, 0, 0, '3', '3', '0', '9'}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60}, false},
        {"ScrASo", {0, 0, 0, 0, 'A', 'S', 'o', 0}, {}, true},
        {"ScrASoNotEnded", {0, 0, 0, 0, 'A', 'S', 'o', 1}, {}, false},
        {"ScrD2WithBit", {0, 0, 0, 0x80, 0, 0, 'd', '2'}, {}, true},
        {"ScrD2WithoutBit", {0, 0, 0, 0x00, 0, 0, 'd', '2'}, {}, false},
        {"CidAWithScrBit", {0, 0, 0, 0x80}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0}, true},
        {"CidAWithoutScrBit", {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0}, false},
        {"CidSdsF", {}, {0x03, 'S', 'D', 'S', 'F'}, true},
        {"CidSdsN", {}, {0x03, 'S', 'D', 'S', 'N'}, true},
        {"CidSdsR", {}, {0x03, 'S', 'D', 'S', 'R'}, true},
        {"CidSdsX", {}, {0x03, 'S', 'D', 'S', 'X'}, false},
        {"Blank", {}, {}, false},
    };
    for (const mark& m : marks)
        EXPECT_EQ(kc32_card_takes_ddr200(m.scr, m.cid), m.ddr200) << m.name;
}

} // namespace
