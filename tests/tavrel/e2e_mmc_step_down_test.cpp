// The eMMC speed ladder through the whole stack: a card fault at the command that proves a
// mode makes the identification step down (DDR52 -> HS52 after a failed test read, 8 data
// lines -> 4 after a failed bus test), and the card that settles there moves data. The
// kc41-family chips power an MMC slot at 1.8 V only when the card asked for it and the
// 1.8 V option (sdCtrl 0x200) is set; the first power-up comes before the card is known,
// so an HS200 card is switched at 3.3 V, refuses HS200 there and ends at DDR52, with the
// option and without it. With the MMC road first the card is at 1.8 V when HS200 is tuned
// and runs HS200 at the chip's HS200 clock (195 MHz; the SDR104 clock of 203 MHz is above
// what an HS200 card takes, and no phase answered); when the tuning fails at every phase
// (a card with no HS200 drive window) the card is powered back to 3.3 V and identified
// afresh from the reset's host set-up (the HS200 clock left on the host kept CMD1 from ever
// answering), with HS200 excluded, and ends at DDR52.
#include "e2e_sd_fixture.h"
#include "tavrel/core/cards/sd_modes.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::cards::FaultPhase;
using hwsim::cards::Voltage;
using hwsim::kc::ChipId;

constexpr const char* FIXED_1V8 = "\"SdCtrl\"=dword:00000200\n";
// The 1.8 V option with the MMC road first: the slot is powered at 1.8 V before HS200.
constexpr const char* MMC_FIRST_1V8 = "\"SdCtrl\"=dword:00000280\n";
constexpr ULONG MODE_BITS = SD_TYPE_MMC_HS200 | SD_TYPE_MMC_DDR52 | SD_TYPE_MMC_HS52 | SD_TYPE_MMC_HS26;
constexpr ULONG WIDTH_BITS = SD_TYPE_MMC_4BIT | SD_TYPE_MMC_8BIT;

struct step_down_case {
    const char* name;
    ChipId chip;
    const char* parameters;
    bool fault;
    Fault armed;
    ULONG mode;
    ULONG width;
    Voltage signalling;
    bool no_hs200_window = false; // the card takes no drive phase at HS200
    uint32_t clock_hz = 0;        // the bus clock it settles at; 0: not checked
};

void PrintTo(const step_down_case& c, std::ostream* os) { *os << c.name; }

Fault fault(FaultKind kind, uint8_t command, FaultPhase phase = FaultPhase::Command)
{
    Fault f;
    f.kind = kind;
    f.command = command;
    f.phase = phase;
    return f;
}

const step_down_case cases[] = {
    {"Hs200RefusedAt3V3", ChipId::kc42, FIXED_1V8, false, {}, SD_TYPE_MMC_DDR52, SD_TYPE_MMC_8BIT, Voltage::V3_3},
    {"Hs200At1V8", ChipId::kc42, MMC_FIRST_1V8, false, {}, SD_TYPE_MMC_HS200, SD_TYPE_MMC_8BIT, Voltage::V1_8,
     false, 195'000'000},
    {"Hs200TuningFailsAt1V8", ChipId::kc42, MMC_FIRST_1V8, false, {}, SD_TYPE_MMC_DDR52, SD_TYPE_MMC_8BIT,
     Voltage::V3_3, true},
    {"DefaultEndsAtDdr52", ChipId::kc42, "", false, {}, SD_TYPE_MMC_DDR52, SD_TYPE_MMC_8BIT, Voltage::V3_3},
    {"Ddr52TestReadFails", ChipId::kc42, "", true, fault(FaultKind::DataCrc, 17, FaultPhase::Data), SD_TYPE_MMC_HS52,
     SD_TYPE_MMC_8BIT, Voltage::V3_3},
    {"EightBitBusTestFails", ChipId::kc61b, "", true, fault(FaultKind::NoResponse, 19), SD_TYPE_MMC_DDR52,
     SD_TYPE_MMC_4BIT, Voltage::V3_3},
};

class E2eMmcStepDown : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<step_down_case> {};

TEST_P(E2eMmcStepDown, SettlesOneModeLowerAndMovesData)
{
    const step_down_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = "emmc51";
    if (c.no_hs200_window) {
        hwsim::cards::CardProfile p;
        ASSERT_TRUE(hwsim::cards::builtin_profile("emmc51", &p));
        p.drive_windows[unsigned(hwsim::cards::Timing::Hs200)] = {0, 0};
        setup.card_profile = p;
    }
    setup.parameters = c.parameters;
    run_sd(
        setup,
        [&] {
            EXPECT_EQ(sd()->sd_type & MODE_BITS, c.mode);
            EXPECT_EQ(sd()->sd_type & WIDTH_BITS, c.width);
            EXPECT_EQ(card().conditions().signalling, c.signalling);
            if (c.clock_hz) {
                EXPECT_EQ(card().conditions().clock_hz, c.clock_hz);
            }
            const std::vector<UCHAR> data = pattern(4 * reader_test::BLOCK, 9);
            ASSERT_EQ(write(2048, data).srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(card_bytes(2048, 4 * reader_test::BLOCK), data);
            std::vector<UCHAR> got;
            ASSERT_EQ(read(2048, 4, &got).srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(got, data);
        },
        [&](cr*) {
            if (c.fault)
                card().faults().add(c.armed);
        });
}

INSTANTIATE_TEST_SUITE_P(Roads, E2eMmcStepDown, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<step_down_case>& info) { return std::string(info.param.name); });

} // namespace
