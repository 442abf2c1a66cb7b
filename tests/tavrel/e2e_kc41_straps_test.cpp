// The kc41 family's board straps (configuration dwords 0x724 and 0x814) through a whole
// start: the pad drive strengths they pick (the 3.3 V ones reach the chip's drive
// registers), runtime D3, the UHS-II capability (a UHS-II card identifies on the legacy
// bus where the board has no UHS-II lanes), the card-detect and write-protect polarity
// (on a board wired inverted the card is seen only when the strap says so), SD command
// queueing on kc42a and the forced CLKREQ.
#include "e2e_sd_fixture.h"

namespace {

using reader_test::ChipId;

// 0x724 with bit 24 clear: both cards (bits 31:30), every clock field all ones (the
// options' clocks stay), the UHS-I modes allowed (bits 21:19).
constexpr uint32_t STRAPS_VALID = 0xC0FFFF00;
constexpr uint32_t S814_UHS2 = 1u << 0, S814_RTD3 = 1u << 2, S814_CD_WP_REVERSE = 1u << 14;
constexpr uint32_t S814_NO_FORCE_CLKREQ = 1u << 18, S814_CQ = 1u << 20, S814_SD40_CTL_400 = 1u << 21;

constexpr uint32_t s724(unsigned field_1v8) { return STRAPS_VALID | field_1v8 << 26; }
constexpr uint32_t s814(unsigned field_3v3, uint32_t bits) { return field_3v3 << 5 | bits; }

struct strap_case {
    const char* name;
    ChipId chip;
    uint16_t sub_vendor, sub_id; // 0: the model's own
    uint32_t d724, d814;
    UCHAR clk_1v8, dat_1v8, clk_3v3, dat_3v3;
    bool uhs2, rtd3, cq, sd40_ctl_400, force_clkreq;
};

void PrintTo(const strap_case& c, std::ostream* os) { *os << c.name; }

// Strap fields 0, 1, 2, 3 stand for drive codes 1, 2, 5, 3.
const strap_case cases[] = {
    // CLKREQ stays forced low (the default) unless an a-variant's 0x814 bit 18 frees it;
    // kc41 on its first IC version forces it whatever the straps say.
    {"Kc41", ChipId::kc41, 0, 0, s724(0), s814(3, S814_UHS2 | S814_RTD3 | S814_SD40_CTL_400), 0xC4, 0xC4, 0x96, 0x96,
     true, true, false, true, true},
    {"Kc41AltBoard", ChipId::kc41, 0x7A41, 0x4110, s724(0), s814(3, S814_UHS2), 0x3C, 0x3C, 0x99, 0x92, true, false,
     false, false, true},
    {"Kc42", ChipId::kc42, 0, 0, s724(2), s814(2, 0), 0xFE, 0xFE, 0xFF, 0xFF, false, false, false, false, true},
    {"Kc42Code3", ChipId::kc42, 0, 0, s724(3), s814(3, S814_UHS2), 0xB3, 0xB3, 0x94, 0x94, true, false, false, false,
     true},
    {"Kc41a", ChipId::kc41a, 0, 0, s724(3), s814(1, S814_UHS2 | S814_NO_FORCE_CLKREQ), 0xB3, 0xB3, 0x55, 0x5C, true,
     false, false, false, false},
    {"Kc42aQueueing", ChipId::kc42a, 0, 0, s724(1), s814(0, S814_UHS2 | S814_CQ), 0x3C, 0x3C, 0x11, 0x18, true, false,
     true, false, true},
    // Bit 24 set: the options' own values stand, whatever the other bits say.
    {"Kc41aInvalid", ChipId::kc41a, 0, 0, 0x0F000000, s814(2, S814_RTD3 | S814_CQ), 0xB3, 0xB3, 0x96, 0x96, true,
     false, false, false, true},
};

class Kc41StrapTest : public e2e_sd::SdReaderTest {
protected:
    uint8_t reg(uint16_t addr)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().reg_view(addr);
    }
    reader_test::ReaderSetup straps(ChipId chip, uint32_t d724, uint32_t d814, const char* card = "sdhc",
                                    uint16_t sub_vendor = 0, uint16_t sub_id = 0)
    {
        reader_test::ReaderSetup s;
        s.chip = chip;
        s.card = card;
        s.firmware = [=, this](hwsim::Machine&) {
            auto& cfg = function().chip().config();
            cfg.write32(0, 0x724, d724, 0xF);
            cfg.write32(0, 0x814, d814, 0xF);
            if (sub_vendor != 0)
                cfg.write32(0, 0x2C, uint32_t(sub_id) << 16 | sub_vendor, 0xF);
        };
        return s;
    }
};

class E2eKc41Straps : public Kc41StrapTest, public ::testing::WithParamInterface<strap_case> {};

TEST_P(E2eKc41Straps, DecodeIntoTheOptionsAndTheChip)
{
    const strap_case& c = GetParam();
    run_sd(straps(c.chip, c.d724, c.d814, "sdhc", c.sub_vendor, c.sub_id), [&] {
        const option& o = core()->option;
        EXPECT_EQ(o.sd30_clk_drive_sel_1v8, c.clk_1v8);
        EXPECT_EQ(o.sd30_cmd_drive_sel_1v8, c.clk_1v8);
        EXPECT_EQ(o.sd30_dat_drive_sel_1v8, c.dat_1v8);
        EXPECT_EQ(reg(0xFD5A), c.clk_3v3) << "clock pad drive";
        EXPECT_EQ(reg(0xFD5E), c.clk_3v3) << "command pad drive";
        EXPECT_EQ(reg(0xFD5F), c.dat_3v3) << "data pad drive";
        EXPECT_EQ((core()->cm->group.capability & 0x8000) != 0, c.uhs2);
        EXPECT_EQ(o.rtd3_en != 0, c.rtd3);
        EXPECT_EQ(o.cq_rand_enable != 0 && o.cq_seq_enable != 0 && o.cq_cache_enable != 0, c.cq);
        EXPECT_EQ((o.sd40_ctl & 0x400) != 0, c.sd40_ctl_400);
        EXPECT_EQ((reg(0xFF03) & 0x80) != 0, c.force_clkreq) << "CLKREQ forced low";
        const std::vector<UCHAR> data = pattern(8 * reader_test::BLOCK, 5);
        ASSERT_EQ(write(200, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(200, 8 * reader_test::BLOCK), data);
    });
}

INSTANTIATE_TEST_SUITE_P(Boards, E2eKc41Straps, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<strap_case>& info) { return std::string(info.param.name); });

// A board without UHS-II lanes (0x814 bit 0 clear): the UHS-II card runs UHS-I on the
// legacy bus; with the bit the same card comes up on the link.
class E2eKc41Uhs2Strap : public Kc41StrapTest, public ::testing::WithParamInterface<strap_case> {};

TEST_P(E2eKc41Uhs2Strap, Uhs2CardFollowsTheBoardsCapability)
{
    const bool lanes = GetParam().uhs2;
    run_sd(straps(ChipId::kc41a, s724(0), s814(3, lanes ? S814_UHS2 : 0), "uhs2-b"), [&] {
        const bool on_link = (sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC)) == SD_TYPE_SD40;
        EXPECT_EQ(on_link, lanes);
        if (!lanes) {
            EXPECT_EQ(sd()->sd_type & SD_TYPE_SDR104, SD_TYPE_SDR104);
        }
        const std::vector<UCHAR> data = pattern(16 * reader_test::BLOCK, 6);
        ASSERT_EQ(write(900, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(900, 16 * reader_test::BLOCK), data);
    });
}

const strap_case lane_cases[] = {
    {"LegacyBoard", ChipId::kc41a, 0, 0, 0, 0, 0, 0, 0, 0, false, false, false, false, false},
    {"Uhs2Board", ChipId::kc41a, 0, 0, 0, 0, 0, 0, 0, 0, true, false, false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Boards, E2eKc41Uhs2Strap, ::testing::ValuesIn(lane_cases),
                         [](const ::testing::TestParamInfo<strap_case>& info) { return std::string(info.param.name); });

class E2eKc41Inverted : public Kc41StrapTest {};

// A board wired with inverted card-detect and write-protect switches says so with 0x814
// bit 14; the driver turns the chip's inputs round and the card is seen and writable.
TEST_F(E2eKc41Inverted, InvertedBoardIsSeenThroughItsStrap)
{
    reader_test::ReaderSetup s = straps(ChipId::kc42, s724(0), s814(3, S814_CD_WP_REVERSE));
    auto board = s.firmware;
    s.firmware = [&, board](hwsim::Machine& m) {
        board(m);
        function().chip().set_board_cd_wp_reversed(true);
    };
    run_sd(s, [&] {
        EXPECT_EQ(reg(0xFF03) & 0x30, 0x30);
        const std::vector<UCHAR> data = pattern(8 * reader_test::BLOCK, 8);
        ASSERT_EQ(write(64, data).srb_status, SRB_STATUS_SUCCESS) << "not write protected";
        EXPECT_EQ(card_bytes(64, 8 * reader_test::BLOCK), data);
        remove_card();
        EXPECT_TRUE(wait_gone());
    });
}

} // namespace
