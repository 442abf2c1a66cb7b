// ASPM around I/O on the chips whose driver must keep it off while data moves: once the
// power ladder has put the idle reader at its power-saving level (L1 enabled at both ends
// of the link), a read and a write bring it to full power first, so no transfer starts
// while the link may enter L1. A chip whose link is slow to leave L1 is asked again, pass
// by pass, until it has left (kc31/kc31a: 0xFD66 readable again; kc32/kc53: 0xFE7A reads
// "L0, ASPM idle"), at most four passes.
#include <hwsim/cards/ms_card.h>

#include "e2e_power_fixture.h"

namespace {

constexpr uint16_t READER_LINK_CONTROL = 0x80; // PCI Express capability 0x70 + 0x10

struct AspmIoCase {
    const char* name;
    reader_test::ChipId chip;
    hwsim::Nanoseconds l1_exit; // how long the link takes to leave L1
    size_t passes;              // ASPM-off passes the I/O's full-power step makes
};

const AspmIoCase aspm_io_cases[] = {
    {"kc31", reader_test::ChipId::kc31, 32'000, 1},
    {"kc31a", reader_test::ChipId::kc31a, 32'000, 1},
    {"kc32", reader_test::ChipId::kc32, 32'000, 1},
    {"kc53", reader_test::ChipId::kc53, 32'000, 1},
    {"kc31_slow_exit", reader_test::ChipId::kc31, 25'000'000, 3},
    {"kc31a_slow_exit", reader_test::ChipId::kc31a, 25'000'000, 3},
    {"kc32_slow_exit", reader_test::ChipId::kc32, 25'000'000, 3},
    {"kc31_exit_never_seen", reader_test::ChipId::kc31, 1'000'000'000, 4},
    {"kc53_exit_never_seen", reader_test::ChipId::kc53, 1'000'000'000, 4},
};

class E2ePowerAspmIo : public power_test::PowerReaderTest, public ::testing::WithParamInterface<AspmIoCase> {
protected:
    uint8_t link_aspm()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().link_aspm();
    }
    // Writes of the reader's Link Control through the chip's configuration window so far.
    size_t link_control_writes()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        size_t n = 0;
        for (const auto& e : chip().journal().entries())
            n += e.access == hwsim::kc::Access::cfg_write && e.addr == READER_LINK_CONTROL;
        return n;
    }
};

TEST_P(E2ePowerAspmIo, DataMovesOnlyWithAspmOff)
{
    const AspmIoCase& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().set_l1_exit_time(c.l1_exit);
        }
        ASSERT_TRUE(settle());
        ASSERT_NE(link_aspm() & 0x02, 0) << "the idle reader's link may not enter L1";

        const size_t before = link_control_writes();
        std::vector<UCHAR> back;
        ASSERT_EQ(read(0, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, card_bytes(0, 8 * reader_test::BLOCK));
        EXPECT_EQ(link_control_writes() - before, c.passes);
        const std::vector<UCHAR> data = pattern(16 * reader_test::BLOCK, 7);
        ASSERT_EQ(write(64, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(64, 16 * reader_test::BLOCK), data);
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        EXPECT_EQ(chip().transfers_started_with_aspm(), 0u);
    });
}

// A card interrupt on the idle reader sets the run state at once but leaves the power
// level to the polling thread's next pass; a read that comes in between must still bring
// the reader to full power (ASPM off) before its data moves. Here a Memory Stick goes into
// the other slot while the SD card idles at the power-saving level.
class E2ePowerAspmIoAfterCardInterrupt : public power_test::PowerReaderTest {};

TEST_F(E2ePowerAspmIoAfterCardInterrupt, ReadBeforeThePollingPassRaisesPowerFirst)
{
    hwsim::cards::MsProfile profile;
    ASSERT_TRUE(hwsim::cards::builtin_ms_profile("ms-pro", &profile));
    hwsim::cards::MsCard stick(profile, machine.scheduler());
    reader_test::ReaderSetup setup;
    setup.chip = reader_test::ChipId::kc31;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        ASSERT_TRUE(settle());
        seat_ms(&stick);
        // The interrupt's run state, before a polling pass raised the power level.
        for (int i = 0; i < 1000 && ext()->cr->tavx_stat != TAVX_STAT_RUN; i++)
            tav_delay_ms(1);
        ASSERT_EQ(ext()->cr->tavx_stat, TAVX_STAT_RUN);
        ASSERT_NE(ext()->cr->pm_level, PM_LEVEL_FULL_ON);
        std::vector<UCHAR> back;
        ASSERT_EQ(read(0, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, card_bytes(0, 8 * reader_test::BLOCK));
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            EXPECT_EQ(chip().transfers_started_with_aspm(), 0u);
        }
        seat_ms(nullptr);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2ePowerAspmIo, ::testing::ValuesIn(aspm_io_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
