// The power gate on a started core: a command that needs the chip wakes it (RUN, full
// power) and the polling thread; a read or write starts the LED's auto-blink unless the
// host drives the LED or a UHS-II pre-read or pre-write sequence of the SD card goes on.
#include "core_fixture.h"

#include "tavrel/core/cards/sd.h"
#include "tavrel/core/cr_pm.h"
#include "tavrel/core/scsi_layer.h"

namespace {

using core_test::CoreTest;
using hwsim::kc::Access;

class ScsiPowerGate : public CoreTest {
protected:
    // scsi_pm for one CDB; whether it wrote the auto-blink bit (0xFC1E bit 3).
    bool blinks_after(UCHAR opcode)
    {
        UCHAR cdb[16] = {opcode};
        srb s{};
        s.cmnd = cdb;
        const size_t mark = chip().journal().entries().size();
        EXPECT_EQ(scsi_pm(&s, c()), 0);
        for (const auto& e : journal(Access::port_write, mark))
            if (e.addr == 0xFC1E && (e.value & 0x08))
                return true;
        return false;
    }
};

TEST_F(ScsiPowerGate, CommandThatNeedsTheChipWakesItAndThePollingThread)
{
    run_started([&] {
        cr* r = c();
        r->option.idle_max_cnt = 15;
        cr_set_stat(r, TAVX_STAT_SS);
        r->pm_level = PM_LEVEL_SAVING_MAX;
        ext.Io.LastResentIoTime = 0;
        EXPECT_TRUE(blinks_after(0x28));
        EXPECT_EQ(r->tavx_stat, TAVX_STAT_RUN);
        EXPECT_EQ(r->pm_level, PM_LEVEL_FULL_ON);
        EXPECT_NE(ext.Io.LastResentIoTime, 0);

        // Already running: no new wake.
        ext.Io.LastResentIoTime = 0;
        EXPECT_TRUE(blinks_after(0x2A));
        EXPECT_EQ(ext.Io.LastResentIoTime, 0);
        // A command that needs no chip leaves the state and the LED alone.
        cr_set_stat(r, TAVX_STAT_IDLE);
        EXPECT_FALSE(blinks_after(0x12));
        EXPECT_EQ(r->tavx_stat, TAVX_STAT_IDLE);
    });
}

TEST_F(ScsiPowerGate, NoAutoBlinkUnderTheHostsLedOrAnOpenUhs2Sequence)
{
    run_started([&] {
        cr* r = c();
        card* sd = cm_get_card(r->cm, CARD_CLASS_SD);
        card_set_flag(sd, CARD_READY);
        sd_card* block = static_cast<sd_card*>(sd->extra);
        for (const ULONG state : {SD_SEQ_PRE_READ, SD_SEQ_PRE_WRITE}) {
            block->seq_state = state;
            EXPECT_FALSE(blinks_after(0x28)) << state;
        }
        block->seq_state = SD_SEQ_LEGACY;
        EXPECT_TRUE(blinks_after(0x08));
        tav_set_bit(PM_EVENT_HOST_LED, &r->pm_event);
        EXPECT_FALSE(blinks_after(0x0A));
        card_clear_flag(sd, CARD_READY);
    });
}

} // namespace
