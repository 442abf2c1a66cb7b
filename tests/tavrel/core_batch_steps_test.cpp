// Core steps that run as register batches: the ping-pong buffer, card power-on and the
// spread-spectrum clock; and the normal clock table through the port.
#include <cstring>

#include "core_fixture.h"

#include "tavrel/core/cr_clock.h"

namespace {

using core_test::CoreTest;
using hwsim::kc::Access;

class CoreBatchSteps : public CoreTest {};

// 300 bytes go out and come back in two batches each (256 + 44 words).
TEST_F(CoreBatchSteps, PingPongBufferRoundTrip)
{
    run_started([&] {
        UCHAR out[300], in[300] = {};
        for (int i = 0; i < 300; i++)
            out[i] = UCHAR(i * 7 + 3);
        const size_t mark = chip().journal().entries().size();
        ASSERT_EQ(cr_write_ppbuf(c(), out, sizeof(out)), 0);
        EXPECT_EQ(reg(0xFA00 + 299), out[299]);
        ASSERT_EQ(cr_read_ppbuf(c(), in, sizeof(in)), 0);
        EXPECT_EQ(std::memcmp(in, out, sizeof(out)), 0);
        EXPECT_EQ(journal(Access::batch_write, mark).size(), 300u);
        EXPECT_EQ(journal(Access::batch_read, mark).size(), 300u);

        // Nothing to move sends nothing; no buffer gives 10; past the 512 bytes gives 1.
        const size_t before = chip().journal().entries().size();
        EXPECT_EQ(cr_read_ppbuf(c(), in, 0), 0);
        EXPECT_EQ(cr_read_ppbuf(c(), nullptr, 4), CR_NO_BUFFER);
        EXPECT_EQ(cr_write_ppbuf(c(), out, CR_PPBUF_SIZE + 1), CR_FAIL_STEP);
        EXPECT_EQ(chip().journal().entries().size(), before);
        EXPECT_EQ(c()->trace_ring.position, 2);
    });
}

// A failed batch records its location and gives 1.
TEST_F(CoreBatchSteps, FailedBatchFailsThePowerOn)
{
    run_started([&] {
        chip().set_batch_fault(hwsim::kc::Chip::BatchFault::fail);
        EXPECT_EQ(cr_poweron_card(c(), CARD_CLASS_SD), CR_FAIL_STEP);
        EXPECT_STREQ(c()->trace_ring.entry[0].function, "cr_common_poweron_card");
        EXPECT_EQ(cr_poweron_card(c(), CARD_CLASS_SD), 0);
        EXPECT_EQ(reg(REG_CARD_PWR_CTL) & 0x03, 0);
        EXPECT_EQ(reg(REG_CARD_PWR_CTL2) & 0x06, 0x06);
    });
}

// The spread-spectrum path: N, divider and MCU count in one batch; the same clock again
// writes nothing; 2 MHz fails before touching the chip.
TEST_F(CoreBatchSteps, SpreadSpectrumClock)
{
    run_started([&] {
        cr* r = c();
        r->asic_code = 1;
        card* sd = cm_get_card(r->cm, CARD_CLASS_SD);
        ASSERT_EQ(cr_switch_clock(r, sd, 100), 0);
        EXPECT_EQ(reg(0xFC0F), 98);                // N = 100 - 2, within 0x50..0xD0
        EXPECT_EQ(reg(0xFC03), 1 << 4 | (1 + 3));  // div 1, MCU count 125 / 100 + 3
        EXPECT_EQ(reg(0xFC11) & 0x80, 0x80);
        EXPECT_EQ(reg(0xFC02) & 0x01, 0);
        ASSERT_EQ(cr_switch_clock(r, sd, 30), 0);
        EXPECT_EQ(reg(0xFC0F), 2 * (2 * 28 + 2) + 2); // 28 and 58 below 0x50: doubled twice
        EXPECT_EQ(reg(0xFC03), 3 << 4 | (4 + 3));
        const size_t mark = chip().journal().entries().size();
        EXPECT_EQ(cr_switch_clock(r, sd, 30), 0);
        EXPECT_EQ(chip().journal().entries().size(), mark);
        EXPECT_EQ(cr_switch_ssc_clock(r, sd, 2), CR_FAIL_STEP);
        EXPECT_EQ(chip().journal().entries().size(), mark);
        r->option.sscEnable = 0;
        ASSERT_EQ(cr_switch_clock(r, sd, 50), 0);
        EXPECT_EQ(reg(0xFC12) & 0x07, 0);
    });
}

// The normal path: divider and source of the table; index 11 fails with 1.
TEST_F(CoreBatchSteps, NormalClockTable)
{
    run_started([&] {
        cr* r = c();
        card* sd = cm_get_card(r->cm, CARD_CLASS_SD);
        ASSERT_EQ(cr_switch_clock(r, sd, 9), 0);
        EXPECT_EQ(reg(0xFC03), 0x14);
        EXPECT_EQ(reg(0xFC04), 3);
        EXPECT_EQ(reg(0xFC2A) & 0x40, 0x40);
        EXPECT_EQ(r->cur_clock, 9);
        EXPECT_EQ(cr_switch_clock(r, sd, 11), CR_FAIL_STEP);
        EXPECT_EQ(r->cur_clock, 9);
    });
}

} // namespace
