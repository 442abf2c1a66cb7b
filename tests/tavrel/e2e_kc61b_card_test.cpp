// kc61b's card side through the whole driver: the 0x724 straps, data byte for byte across
// removal and a card error, over-current at power-up and during use, the stepped card
// power-up and the card-detect deglitch with a Memory Stick seated beside the SD card.
#include <hwsim/cards/faults.h>
#include <hwsim/cards/ms_card.h>

#include "e2e_kc61b_fixture.h"

namespace {

using namespace kc61b_test;
using hwsim::kc::Access;

// --- straps ---

struct strap_case {
    const char* name;
    uint32_t d724;
    UCHAR lun_mode, aspm, drive_1v8, hs_depth;
    ULONG capability; // the card manager's, after the descriptor's mask
    UCHAR card_mask;
    ULONG sdr104_clk, sdr50_clk, ddr50_clk;
    UCHAR sdr104_depth, ddr50_depth, rtd3, drive_3v3;
};

void PrintTo(const strap_case& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t strap(unsigned cards, unsigned aspm, unsigned d18, unsigned no_mmc, unsigned hs, unsigned caps,
                         unsigned c104, unsigned c50, unsigned cddr, unsigned s104, unsigned sddr, unsigned rtd3,
                         unsigned d33)
{
    return cards << 30 | aspm << 28 | d18 << 26 | no_mmc << 25 | hs << 22 | caps << 19 | c104 << 13 | c50 << 10 |
           cddr << 8 | s104 << 6 | sddr << 4 | rtd3 << 2 | d33;
}

// A clock field of all ones keeps the clock of the defaults and parameters: SDR104 203 MHz,
// SDR50 and DDR50 98 MHz.
const strap_case strap_cases[] = {
    // Both cards, L0s, drive 5, MMC, HS depth 4, SDR50 and SDR104 without DDR50, clocks
    // 200 / kept / 92, SDR depth 1, DDR50 depth 4, runtime D3, 3.3 V drive 3.
    {"BothCardsMostFields", strap(3, 1, 2, 0, 1, 0b101, 2, 7, 1, 3, 0, 1, 3), 0, 1, 5, 4, 0xA07, 3, 200, 98, 92, 1, 4,
     1, 3},
    // SD only, no MMC, every clock field all ones (kept), no UHS-I mode.
    {"SdOnlyNoMmcClocksKept", strap(2, 2, 0, 1, 3, 0, 7, 7, 3, 0, 3, 0, 0), 1, 2, 1, 2, 0x000, 1, 203, 98, 98, 4, 1, 0,
     1},
};

class E2eKc61bStraps : public Kc61bTest, public ::testing::WithParamInterface<strap_case> {};

TEST_P(E2eKc61bStraps, DecodeIntoTheOptions)
{
    const strap_case& c = GetParam();
    run_reader(kc61b_setup({}, [&](hwsim::Machine& m) {
                   static_cast<Kc61bFunction&>(*m.function(1, 0, 0)).chip().config().write32(0, 0x724, c.d724, 0xF);
               }),
               [&] {
                   const option& o = core()->option;
                   EXPECT_EQ(o.lun_mode, c.lun_mode);
                   EXPECT_EQ(o.dev_aspm_val, c.aspm);
                   EXPECT_EQ(o.force_host_aspm_val, c.aspm);
                   EXPECT_EQ(o.sd30DriveSel1v8, c.drive_1v8);
                   EXPECT_EQ(o.ssc_depth_sd_hs, c.hs_depth);
                   EXPECT_EQ(o.ssc_depth_mmc_52m, c.hs_depth);
                   EXPECT_EQ(core()->cm->group.capability & 0xE07, c.capability);
                   EXPECT_EQ(core()->cm->group.card_mask, c.card_mask);
                   EXPECT_EQ(o.asic_sd_sdr104_clk, c.sdr104_clk);
                   EXPECT_EQ(o.asic_sd_sdr50_clk, c.sdr50_clk);
                   EXPECT_EQ(o.asic_sd_ddr50_clk, c.ddr50_clk);
                   EXPECT_EQ(o.ssc_depth_sd_sdr104, c.sdr104_depth);
                   EXPECT_EQ(o.ssc_depth_sd_sdr50, c.sdr104_depth);
                   EXPECT_EQ(o.ssc_depth_sd_ddr50, c.ddr50_depth);
                   EXPECT_EQ(o.rtd3_en, c.rtd3);
                   EXPECT_EQ(o.sd30DriveSel3v3, c.drive_3v3);
               });
}

INSTANTIATE_TEST_SUITE_P(Straps, E2eKc61bStraps, ::testing::ValuesIn(strap_cases),
                         [](const ::testing::TestParamInfo<strap_case>& info) { return std::string(info.param.name); });

// Bit 24 set: the straps are not used, whatever the other bits say; the defaults stand.
TEST_F(E2eKc61bStraps, Bit24LeavesTheOptions)
{
    run_reader(kc61b_setup({}, [](hwsim::Machine& m) {
                   static_cast<Kc61bFunction&>(*m.function(1, 0, 0)).chip().config().write32(0, 0x724, 0x01FFFFFF, 0xF);
               }),
               [&] {
                   const option& o = core()->option;
                   EXPECT_EQ(o.dev_aspm_val, 2);
                   EXPECT_EQ(o.sd30DriveSel1v8, 3);
                   EXPECT_EQ(o.asic_sd_sdr104_clk, 203u);
                   EXPECT_EQ(o.ssc_depth_sd_hs, 1) << "kc61b's own default";
                   EXPECT_EQ(core()->cm->group.card_mask, 3);
                   EXPECT_EQ(core()->cm->group.capability, 0xF07u);
               });
}

// --- data, removal, recovery ---

class E2eKc61bCard : public Kc61bTest {
protected:
    // Port writes to `reg` since `from`: (time, value read back).
    std::vector<std::pair<hwsim::Nanoseconds, uint8_t>> writes_to(uint16_t reg, size_t from)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        std::vector<std::pair<hwsim::Nanoseconds, uint8_t>> out;
        const auto& all = chip().journal().entries();
        for (size_t i = from; i < all.size(); i++)
            if ((all[i].access == Access::port_write || all[i].access == Access::batch_write) && all[i].addr == reg)
                out.push_back({all[i].time, uint8_t(all[i].value)});
        return out;
    }
    uint8_t reg(uint16_t r)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().regs().peek(r);
    }
};

TEST_F(E2eKc61bCard, DataByteForByteAcrossRemovalAndACardError)
{
    auto s = kc61b_setup();
    s.card = "uhs-sdr104";
    run_sd(s, [&] {
        const std::vector<UCHAR> data = pattern(256 * reader_test::BLOCK, 11);
        ASSERT_EQ(write(4096, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(4096, ULONG(data.size())), data);
        fill_card(9000, pattern(128 * reader_test::BLOCK, 12));
        std::vector<UCHAR> back;
        ASSERT_EQ(read(9000, 128, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, card_bytes(9000, 128 * reader_test::BLOCK));

        // A CRC error on a read: retried after a re-tune, the data still right.
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            card().faults().add({hwsim::cards::FaultKind::DataCrc, 18, false, 1, 1, hwsim::cards::FaultPhase::Data, 3});
        }
        ASSERT_EQ(read(4096, 256, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);

        remove_card();
        // The disk hears of the removal at once; the polling pass then releases the card.
        EXPECT_TRUE(wait_for([&] {
            return test_unit_ready().srb_status != SRB_STATUS_SUCCESS && !(sd_record()->flags & CARD_INSERTED);
        }));
        EXPECT_FALSE(chip().sd_slot_powered()) << "the slot is off once the card is gone";
        EXPECT_EQ(reg(0xFE5F) & 0x80, 0x00) << "SD card bit off";
        EXPECT_EQ(reg(0xFD73) & 0x06, 0x00) << "card share: none";
        insert_card();
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(reg(0xFD73) & 0x06, 0x04) << "card share: SD";
        ASSERT_EQ(read(4096, 256, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
}

// The card's supply comes up from the half step with the switch open, 0xE, 0xC, 0x8, 0,
// each at least 150 us after the one before; the switch closes last, then the SD output.
TEST_F(E2eKc61bCard, CardPowerComesUpInSteps)
{
    run_reader(kc61b_setup(), [&] {
        const size_t from = mark();
        insert_card();
        ASSERT_TRUE(wait_ready());
        const auto power = writes_to(0xFD50, from);
        std::vector<std::pair<hwsim::Nanoseconds, uint8_t>> steps;
        for (const auto& w : power)
            if ((w.second & 0x0F) != 0x0F && (steps.empty() || (w.second & 0x0F) != (steps.back().second & 0x0F)))
                steps.push_back(w);
        ASSERT_GE(steps.size(), 4u);
        const uint8_t expected[] = {0x0E, 0x0C, 0x08, 0x00};
        const size_t at = steps.size() - 4; // the last power-up
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(steps[at + i].second & 0x0F, expected[i]) << i;
            if (i > 0) {
                EXPECT_GE(steps[at + i].first - steps[at + i - 1].first, 150000u) << i;
            }
        }
        const auto sw = writes_to(0xFC1E, from);
        bool opened_before = false, closed_after = false;
        for (const auto& w : sw) {
            opened_before |= (w.second & 0x03) == 0x02 && w.first <= steps[at + 1].first;
            closed_after |= (w.second & 0x03) == 0x00 && w.first >= steps[at + 3].first;
        }
        EXPECT_TRUE(opened_before);
        EXPECT_TRUE(closed_after);
        hwsim::Nanoseconds output_on = 0;
        for (const auto& w : writes_to(0xFD55, from))
            if (w.second & 0x04)
                output_on = w.first;
        EXPECT_GE(output_on, steps[at + 3].first + 260000000u) << "output on after the card's settling time";
    });
}

// An over-current at power-up fails the identification and marks the card.
TEST_F(E2eKc61bCard, OverCurrentAtPowerUp)
{
    run_reader(kc61b_setup(), [&] {
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().inject_over_current();
        }
        insert_card();
        EXPECT_FALSE(wait_ready(3000));
        EXPECT_TRUE(sd_record()->fallback_flags & SD_FB_OCP);
        EXPECT_EQ(reg(0xFD55) & 0x04, 0x00) << "SD output never on";
    });
}

// One while the card is in use cuts its output and power.
TEST_F(E2eKc61bCard, OverCurrentInUse)
{
    run_sd(kc61b_setup(), [&] {
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().inject_over_current();
        }
        EXPECT_TRUE(wait_for([&] { return (sd_record()->flags & CARD_OVER_CURRENT) != 0; }, 3000));
        EXPECT_EQ(reg(0xFD55) & 0x04, 0x00) << "SD output off";
        EXPECT_FALSE(chip().sd_slot_powered());
    });
}

// Both cards seated when the change is seen: the slot is half powered for 100 ms and card
// detect read again; the Memory Stick, still seated, wins and the SD card is left alone.
// With the Memory Stick gone, the SD card is identified.
TEST_F(E2eKc61bCard, DeglitchPrefersTheMemoryStick)
{
    auto s = kc61b_setup();
    s.card_inserted = false;
    hwsim::cards::MsProfile profile;
    ASSERT_TRUE(hwsim::cards::builtin_ms_profile("ms-pro", &profile));
    hwsim::cards::MsCard stick(profile, machine.scheduler());
    run_reader(s, [&] {
        const size_t from = mark();
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().insert_ms(&stick);
            chip().insert_sd(&card());
        }
        tav_delay_ms(2000);
        EXPECT_TRUE(commands_since(from).empty()) << "the SD card is not reset";
        EXPECT_EQ(reg(0xFD73) & 0x06, 0x02) << "card share: Memory Stick";
        EXPECT_EQ(reg(0xFE5F) & 0xC0, 0x40);
        const auto half = writes_to(0xFD50, from);
        ASSERT_GE(half.size(), 2u);
        EXPECT_EQ(half[0].second & 0x0F, 0x0E);
        EXPECT_EQ(half[1].second & 0x0F, 0x0F);
        EXPECT_GE(half[1].first - half[0].first, 100000000u);

        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().remove_ms();
            chip().remove_sd();
        }
        tav_delay_ms(500);
        insert_card();
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(reg(0xFD73) & 0x06, 0x04) << "card share: SD";
        EXPECT_EQ(reg(0xFE5F) & 0x80, 0x80) << "SD card bit (the Memory Stick's goes with its release)";
    });
}

} // namespace
