// UHS-II cards on the kc41 family and kc51, through the whole stack: the link comes up (DEVICE_INIT,
// ENUMERATE, settings, Config Completion, range B through a dormant cycle), the card is
// identified over SD-TRAN, and data moves byte for byte in normal transfers and in
// pre-read and pre-write streams; a card whose lanes never come up, a range-A card and a
// UHS-II card in a chip without a UHS-II host end where the card and chip allow.
#include <cstring>

#include "e2e_sd_fixture.h"
#include "tavrel/core/failure_ring.h"

namespace {

using hwsim::kc::ChipId;

// A UHS-II card on the link moves data byte for byte: a normal write and read (short),
// then streams (long, sequential writes) that a random read ends, read back.
class Uhs2DataTest : public e2e_sd::SdReaderTest {
protected:
    void moves_data_byte_for_byte(ULONG stream_at, int seed)
    {
        const std::vector<UCHAR> small = pattern(8 * reader_test::BLOCK, seed);
        ASSERT_EQ(write(100, small).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(100, ULONG(small.size())), small);
        std::vector<UCHAR> got;
        ASSERT_EQ(read(100, 8, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, small);
        const ULONG run = 256;
        for (ULONG i = 0; i < 4; i++) {
            const std::vector<UCHAR> data = pattern(run * reader_test::BLOCK, int(seed + 7 + i));
            ASSERT_EQ(write(stream_at + i * run, data).srb_status, SRB_STATUS_SUCCESS) << i;
        }
        ASSERT_EQ(read(7, 1, &got).srb_status, SRB_STATUS_SUCCESS); // random access ends the stream
        for (ULONG i = 0; i < 4; i++) {
            const std::vector<UCHAR> data = pattern(run * reader_test::BLOCK, int(seed + 7 + i));
            EXPECT_EQ(card_bytes(stream_at + i * run, ULONG(data.size())), data) << i;
            ASSERT_EQ(read(USHORT(stream_at + i * run), USHORT(run), &got).srb_status, SRB_STATUS_SUCCESS) << i;
            EXPECT_EQ(got, data) << i;
        }
    }
};

struct uhs2_case {
    const char* name;
    ChipId chip;
    const char* card;
    bool uhs2;          // ends on the UHS-II link
    bool range_b;       // in speed range B
    USHORT n_fcu;       // N_FCU the chip's option and the card allow
    int ic_version = -1; // the chip's IC version; -1: the model's own
};

void PrintTo(const uhs2_case& c, std::ostream* os) { *os << c.name; }

#define UHS2_CASES(Name, chip, nfcu)                                      \
    {#Name "RangeB", chip, "uhs2-b", true, true, nfcu},                   \
        {#Name "RangeA", chip, "uhs2-a", true, false, nfcu},              \
        {#Name "NoTrain", chip, "uhs2-no-train", false, false, 1}

const uhs2_case cases[] = {
    UHS2_CASES(Kc41, ChipId::kc41, 8),
    UHS2_CASES(Kc41a, ChipId::kc41a, 8),
    UHS2_CASES(Kc42, ChipId::kc42, 64),
    UHS2_CASES(Kc42a, ChipId::kc42a, 64),
    UHS2_CASES(Kc51, ChipId::kc51, 256),
    // kc41 from IC version 3 hands the PHY calibration over and parks the lane's idle
    // detector in the dormant state of the range switch.
    {"Kc41Ic3RangeB", ChipId::kc41, "uhs2-b", true, true, 8, 3},
    // kc51's earlier IC versions patch the PHY and set up the link their own ways.
    {"Kc51Ic0RangeB", ChipId::kc51, "uhs2-b", true, true, 256, 0},
    {"Kc51Ic1RangeB", ChipId::kc51, "uhs2-b", true, true, 256, 1},
    {"Kc51Ic2RangeB", ChipId::kc51, "uhs2-b", true, true, 256, 2},
    {"Kc51Ic2RangeA", ChipId::kc51, "uhs2-a", true, false, 256, 2},
    // A chip without a UHS-II host: the card runs UHS-I on the legacy bus.
    {"Kc32NoUhs2Host", ChipId::kc32, "uhs2-b", false, false, 1},
};

class E2eKc41Uhs2 : public Uhs2DataTest, public ::testing::WithParamInterface<uhs2_case> {
protected:
    hwsim::cards::Uhs2Link& link() { return *card().uhs2_link(); }
};

TEST_P(E2eKc41Uhs2, IdentifiesAndMovesData)
{
    const uhs2_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = c.card;
    if (c.ic_version >= 0)
        setup.firmware = [this, v = uint8_t(c.ic_version)](hwsim::Machine&) { function().chip().set_ic_version(v); };
    run_sd(setup, [&] {
        if (c.ic_version >= 0) {
            EXPECT_EQ(core()->ic_version, c.ic_version);
        }
        const bool on_link = (sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC)) == SD_TYPE_SD40;
        EXPECT_EQ(on_link, c.uhs2);
        EXPECT_EQ(ULONGLONG(sd_record()->capacity), card().profile().capacity() / reader_test::BLOCK);
        if (c.uhs2) {
            EXPECT_TRUE(link().configured());
            EXPECT_EQ(link().node_id(), 1u);
            EXPECT_EQ(link().lanes().range == hwsim::cards::Uhs2Range::B, c.range_b);
            EXPECT_EQ(sd()->sd40.speed_range, c.range_b ? 0x40 : 0x00);
            EXPECT_EQ(sd()->n_fcu, c.n_fcu);
            EXPECT_EQ(link().lanes().n_fcu, c.n_fcu);
            EXPECT_NE(sd()->rca, 0u);
        } else {
            EXPECT_EQ(sd()->sd_type & SD_TYPE_SDR104, SD_TYPE_SDR104); // UHS-I on the legacy bus
        }
        moves_data_byte_for_byte(4096, 3);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eKc41Uhs2, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<uhs2_case>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The PHY calibration of the UHS-II set-up on kc42a: eight OOBS samples averaged into PHY
// 0x87 bits 15:10 (with bit 5 of the field set), and an auto-K result whose nibble reads
// 0xF repeated once with PHY 0x86 bits 15:14 set.
class E2eKc41Uhs2Calibration : public e2e_sd::SdReaderTest {};

TEST_F(E2eKc41Uhs2Calibration, OobsAverageAndAutoKRepeat)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc42a;
    setup.card = "uhs2-b";
    run_sd(setup, [&] {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        EXPECT_EQ((chip().phy(0x87) >> 10) & 0x3F, 0x31);
        EXPECT_EQ(chip().phy(0x86) & 0xC000, 0xC000);
    }, [&](cr*) {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        chip().set_phy_calibration(0x00F0, 0x1100);
    });
}

} // namespace

namespace {

// Low-power mode (sd40_ctl bit 10) on both sides of the link: the card's generic settings
// and the host's image (0xE020 bit 0) agree, so the range switch's dormant cycle wakes the
// link in range B and data moves.
class E2eKc41Uhs2PowerMode : public Uhs2DataTest, public ::testing::WithParamInterface<ChipId> {};

TEST_P(E2eKc41Uhs2PowerMode, LowPowerModeOnBothSides)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam();
    setup.card = "uhs2-b";
    setup.parameters = "\"Sd40Ctrl\"=dword:91821400\n";
    run_sd(setup, [&] {
        ASSERT_EQ(sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC), SD_TYPE_SD40);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            EXPECT_EQ(card().uhs2_link()->setting(0x008) & 0x01, 1u);
            EXPECT_EQ(chip().regs().peek(0xE020) & 0x01, 1);
        }
        EXPECT_EQ(card().uhs2_link()->lanes().range, hwsim::cards::Uhs2Range::B);
        moves_data_byte_for_byte(4096, 40);
    });
}

std::string power_mode_chip(const ::testing::TestParamInfo<ChipId>& info)
{
    static const char* const names[] = {"kc41", "kc42", "kc51"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc41Uhs2PowerMode, ::testing::Values(ChipId::kc41, ChipId::kc42, ChipId::kc51),
                         power_mode_chip);

// A UHS-II card is identified over SD-TRAN (its RCA, CSD and capacity) whatever sd40_ctl
// says: with the option that would skip that identification cleared, the disk still gets
// the card's capacity and the card its address, which on UHS-II is the node id.
class E2eKc41Uhs2Identity : public e2e_sd::SdReaderTest {};

TEST_F(E2eKc41Uhs2Identity, SdTranIdentificationIsNeverSkipped)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc42;
    setup.card = "uhs2-b";
    setup.parameters = "\"Sd40Ctrl\"=dword:91801000\n";
    run_sd(setup, [&] {
        EXPECT_EQ(sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC), SD_TYPE_SD40);
        EXPECT_EQ(sd()->rca >> 16, card().rca());
        EXPECT_EQ(sd()->rca >> 16, card().uhs2_link()->node_id());
        EXPECT_EQ(sd()->rca, 1u << 16);
        EXPECT_EQ(ULONGLONG(sd_record()->capacity), card().profile().capacity() / reader_test::BLOCK);
        const std::vector<UCHAR> data = pattern(16 * reader_test::BLOCK, 4);
        ASSERT_EQ(write(64, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(64, ULONG(data.size())), data);
    });
}

} // namespace

namespace {

// A card that refuses the range kc51 chooses (range B for a range-A card) leaves the link
// in range A; the refusal is no failure (nothing in the failure ring), and the card runs
// on the link all the same.
class E2eKc51Uhs2Range : public e2e_sd::SdReaderTest {};

TEST_F(E2eKc51Uhs2Range, RefusedRangeStaysInRangeA)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc51;
    setup.card = "uhs2-a";
    run_sd(setup, [&] {
        EXPECT_EQ(sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC), SD_TYPE_SD40);
        EXPECT_EQ(sd()->sd40.speed_range, 0x00);
        EXPECT_EQ(card().uhs2_link()->lanes().range, hwsim::cards::Uhs2Range::A);
        bool reported = false;
        for (const trace_msg_entry& e : core()->trace_ring.entry)
            reported = reported || (e.valid && std::strstr(e.function, "configure_speed_range") != nullptr);
        EXPECT_FALSE(reported);
        const std::vector<UCHAR> data = pattern(16 * reader_test::BLOCK, 5);
        ASSERT_EQ(write(300, data).srb_status, SRB_STATUS_SUCCESS);
        std::vector<UCHAR> got;
        ASSERT_EQ(read(300, 16, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, data);
    });
}

} // namespace

namespace {

// kc51 with a card of ranges C and D (PHY revision 2, N_EIDL 2 against the host's 1): the
// range its options allow is chosen, the card is told the range's emphasis level and both
// sides the larger N_EIDL (while the options allow ranges C or D), the host block takes
// the range's electrical-idle minimums, the link retrains in the range through the dormant
// cycle, runs full duplex, and moves data byte for byte in normal transfers and streams.
struct cd_case {
    const char* name;
    const char* sd40_ctl; // registry value
    UCHAR range;
    hwsim::cards::Uhs2Range lanes;
    UCHAR emphasis; // PHY settings byte 2 of the range word
    UCHAR eidl;     // N_EIDL on both sides
    UCHAR rec_min, gap_min;
};

void PrintTo(const cd_case& c, std::ostream* os) { *os << c.name; }

// Emphasis levels: range D 2, range C 3.
const cd_case cd_cases[] = {
    {"RangeD", "91821030", 0xC0, hwsim::cards::Uhs2Range::D, 0x20, 2, 0x40, 0x20},
    {"RangeC", "91821010", 0x80, hwsim::cards::Uhs2Range::C, 0x30, 2, 0x20, 0x10},
    {"NeitherAllowedRangeB", "91821000", 0x40, hwsim::cards::Uhs2Range::B, 0x00, 0, 0x1F, 0x08},
};

class E2eKc51Uhs2RangesCd : public Uhs2DataTest, public ::testing::WithParamInterface<cd_case> {};

TEST_P(E2eKc51Uhs2RangesCd, LinkRunsInTheRangeAndMovesData)
{
    const cd_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc51;
    setup.card = "uhs2-d";
    setup.parameters = std::string("\"Sd40Ctrl\"=dword:") + c.sd40_ctl +
                       "\n\"SD40RDEmpSel\"=dword:2\n\"SD40RCEmpSel\"=dword:3\n";
    run_sd(setup, [&] {
        ASSERT_EQ(sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC), SD_TYPE_SD40);
        EXPECT_EQ(sd()->sd40.speed_range, c.range);
        EXPECT_EQ(card().uhs2_link()->lanes().range, c.lanes);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            EXPECT_EQ(card().uhs2_link()->setting(0x00A) & 0xFF, c.range);
            EXPECT_EQ(card().uhs2_link()->setting(0x00A) >> 8 & 0xFF, c.emphasis);
            EXPECT_EQ(card().uhs2_link()->setting(0x00B) >> 8 & 0xFF, c.eidl);
            EXPECT_EQ(chip().regs().peek(0xE02D), c.eidl);
            EXPECT_EQ(chip().regs().peek(0xEC44) & 0x7F, c.rec_min);
            EXPECT_EQ(chip().regs().peek(0xEC43) & 0xFC, c.gap_min);
        }
        if (c.range & 0x80) {
            EXPECT_EQ(sd()->sd40_duplex, 0) << "ranges C and D run full duplex";
        }
        moves_data_byte_for_byte(8192, 21);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eKc51Uhs2RangesCd, ::testing::ValuesIn(cd_cases),
                         [](const ::testing::TestParamInfo<cd_case>& info) { return std::string(info.param.name); });

} // namespace
