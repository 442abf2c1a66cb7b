// The hardware time-out of 0x69: the SD engine waits for a card's busy (after
// an R1b response or a written block) and for a read block no longer than
// 0x69 counts of 2 ms; 0 leaves the waits unbounded.
#include "hwsim/pq/clock.h"
#include "pq_fixture.h"

namespace pqtest {
namespace {

constexpr Nanoseconds kMs = 1'000'000;

// The stand-in card, with busy times and a silent data line a test chooses.
class SlowCard final : public cards::SdBus {
public:
    StubCard inner;
    Nanoseconds command_busy = 0; // DAT0 low after every response
    Nanoseconds write_busy = 0;   // programming busy after every block
    bool sends_no_data = false;

    bool present() const override { return inner.present(); }
    bool write_protect_switch() const override { return inner.write_protect_switch(); }
    void set_power(bool on, cards::Voltage v) override { inner.set_power(on, v); }
    void set_clock(uint32_t hz) override { inner.set_clock(hz); }
    void set_bus_width(unsigned w) override { inner.set_bus_width(w); }
    void set_signalling(cards::Voltage v) override { inner.set_signalling(v); }
    void set_timing(cards::Timing t) override { inner.set_timing(t); }
    void set_sample_phase(unsigned p) override { inner.set_sample_phase(p); }
    void set_drive_phase(unsigned p) override { inner.set_drive_phase(p); }
    const cards::BusConditions& conditions() const override { return inner.conditions(); }
    cards::CommandResult command(uint8_t index, uint32_t arg) override
    {
        cards::CommandResult r = inner.command(index, arg);
        r.busy_time = command_busy;
        return r;
    }
    cards::DataResult read_block(uint8_t* buf, size_t len) override
    {
        if (sends_no_data)
            return {cards::DataStatus::Timeout, 0, 0};
        return inner.read_block(buf, len);
    }
    cards::DataResult write_block(const uint8_t* buf, size_t len) override
    {
        cards::DataResult r = inner.write_block(buf, len);
        r.busy_time = write_busy;
        return r;
    }
    cards::LineLevels lines() const override { return inner.lines(); }
};

enum class Wait : uint8_t { command_busy, write_busy, read_block };

struct TimeoutCase {
    const char* what;
    Wait wait;
    Nanoseconds card_time; // how long the card keeps the engine waiting
    uint8_t count;         // 0x69
    uint32_t status;       // what ends the phase (0: it never ends)
    Nanoseconds ends_after; // from the start of the wait, bus time excluded
};

constexpr uint32_t kCmdOk = irq::kCommandDone, kCmdTimedOut = irq::kCommandDone | irq::kNoResponse;
constexpr uint32_t kDataOk = irq::kTransferDone, kDataTimedOut = irq::kTransferDone | irq::kDataTimeout;

const TimeoutCase kCases[] = {
    {"R1b busy within the bound", Wait::command_busy, 200 * kMs, 125, kCmdOk, 200 * kMs},
    {"R1b busy past the bound", Wait::command_busy, 300 * kMs, 125, kCmdTimedOut, 250 * kMs},
    {"R1b busy for ever", Wait::command_busy, cards::kForever, 12, kCmdTimedOut, 24 * kMs},
    {"R1b busy for ever, no bound", Wait::command_busy, cards::kForever, 0, 0, 0},
    {"write busy within the bound", Wait::write_busy, 20 * kMs, 12, kDataOk, 20 * kMs},
    {"write busy past the bound", Wait::write_busy, 30 * kMs, 12, kDataTimedOut, 24 * kMs},
    {"write busy for ever", Wait::write_busy, cards::kForever, 125, kDataTimedOut, 250 * kMs},
    {"write busy for ever, no bound", Wait::write_busy, cards::kForever, 0, 0, 0},
    {"read block never sent", Wait::read_block, cards::kForever, 125, kDataTimedOut, 250 * kMs},
    {"read block never sent, tuning count", Wait::read_block, cards::kForever, 12, kDataTimedOut, 24 * kMs},
};

class PqHwTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(PqHwTimeout, BoundsTheEnginesWaitsForTheCard)
{
    const TimeoutCase& c = GetParam();
    PqMachine m(kPq20);
    SlowCard card;
    m.fn.insert_sd(&card);
    m.open_slot(reg::kSdSlot, 0x0011); // 50 MHz
    m.wr(reg::kHwTimeout, c.count);
    EXPECT_EQ(m.fn.hw_timeout(), Nanoseconds(c.count) * kHwTimeoutUnit);

    const uint8_t index = c.wait == Wait::read_block ? 17 : 24;
    if (c.wait == Wait::command_busy)
        card.command_busy = c.card_time;
    card.sends_no_data = c.wait == Wait::read_block;
    m.wr(reg::kByteCount, 512, 4);
    m.wr(reg::kSdXferCtrl, c.wait == Wait::read_block ? reg::kXferStart : reg::kXferWrite);
    m.wr(reg::kSdCommand, 0x40u | index);
    m.wr(reg::kSdArgument, 0, 4);
    m.wr(reg::kSdCmdControl, 0x60);
    Nanoseconds started = m.sched.now();
    if (c.wait == Wait::write_busy) {
        m.sched.run_all();
        ASSERT_EQ(m.rd(reg::kSdStatus, 4), kCmdOk);
        m.wr(reg::kSdStatus, 0xFFFFFFFF, 4);
        card.write_busy = c.card_time;
        m.wr(reg::kSdXferCtrl, reg::kXferWrite | reg::kXferStart);
        m.wr(reg::kSdStatus, irq::kWriteReady, 4);
        for (unsigned i = 0; i < 512; i += 4)
            m.wr(reg::kDataPort, 0, 4);
        started = m.sched.now();
    }
    m.sched.run_all();
    const uint32_t status = m.rd(reg::kSdStatus, 4);
    const uint32_t phase = c.wait == Wait::command_busy ? irq::kCommandDone : irq::kTransferDone;
    if (!c.status) {
        EXPECT_EQ(status & phase, 0u) << "the wait never ends";
        return;
    }
    EXPECT_EQ(status & (c.wait == Wait::read_block ? ~irq::kCommandDone : ~0u), c.status);
    // Bus time of the frames and blocks on top of the wait stays well below a millisecond.
    const Nanoseconds took = m.sched.now() - started;
    EXPECT_GE(took, c.ends_after);
    EXPECT_LT(took, c.ends_after + kMs);
}

INSTANTIATE_TEST_SUITE_P(Table, PqHwTimeout, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TimeoutCase>& i) { return case_name(i.param.what); });

} // namespace
} // namespace pqtest
