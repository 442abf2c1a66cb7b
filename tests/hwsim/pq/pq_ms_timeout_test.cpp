// The hardware time-out of 0x69 on the Memory Stick engine: a TPC whose card
// gives no handshake, holds the bus before its data, or keeps its INT (the
// end of the TPC or the data request between pages) low ends after 0x69
// counts of 2 ms with the TPC end and time-out bits; 0 leaves the waits as
// the card makes them.
#include "hwsim/pq/ms_engine.h"
#include "pq_fixture.h"

namespace pqtest {
namespace {

constexpr Nanoseconds kUs = 1'000, kMs = 1'000'000;
constexpr Nanoseconds kBus = 50 * kUs; // the TPC's own time on the bus

// A stick that answers every TPC as the test scripts it.
class ScriptedStick final : public cards::MsBus {
public:
    cards::MsResult answer;
    uint8_t int_bits = cards::msint::kCed; // what INT shows once raised

    bool present() const override { return true; }
    void set_power(bool) override {}
    void set_clock(uint32_t) override {}
    void set_bus_width(unsigned) override {}
    cards::MsResult run_tpc(uint8_t, uint8_t*, size_t) override { return answer; }
    uint8_t int_reg() const override { return int_bits; }
};

enum class Wait : uint8_t { handshake, ready, int_end, page_request };

struct MsTimeoutCase {
    const char* what;
    Wait wait;
    Nanoseconds card_time; // how long the card keeps the engine waiting
    uint8_t count;         // 0x69
    uint32_t status;       // what ends the TPC (0: it never ends)
    Nanoseconds ends_after; // from the start of the TPC
};

constexpr uint32_t kDone = irq::kTransferDone, kTimedOut = irq::kTransferDone | irq::kMsTimeout;

const MsTimeoutCase kCases[] = {
    {"INT within the bound", Wait::int_end, 400 * kMs, 250, kDone, kBus + 400 * kMs},
    {"INT past the bound", Wait::int_end, 600 * kMs, 250, kTimedOut, kBus + 500 * kMs},
    {"INT never raised", Wait::int_end, cards::kForever, 250, kTimedOut, kBus + 500 * kMs},
    {"INT never raised, no bound", Wait::int_end, cards::kForever, 0, 0, 0},
    {"INT late, no bound", Wait::int_end, 3 * kMs, 0, kDone, kBus + 3 * kMs},
    {"INT later than a count of 1", Wait::int_end, 3 * kMs, 1, kTimedOut, kBus + 2 * kMs},
    {"no handshake", Wait::handshake, cards::kForever, 250, kTimedOut, kBus + 500 * kMs},
    {"no handshake, no bound", Wait::handshake, cards::kForever, 0, kTimedOut, MsEngine::kNoResponseTime},
    {"bus held within the bound", Wait::ready, 20 * kMs, 12, kDone, kBus + 20 * kMs},
    {"bus held past the bound", Wait::ready, 30 * kMs, 12, kTimedOut, kBus + 24 * kMs},
    {"bus held, no bound", Wait::ready, 30 * kMs, 0, kDone, kBus + 30 * kMs},
    {"data request past the bound", Wait::page_request, 600 * kMs, 250, kTimedOut, kBus + 500 * kMs},
    {"data request within the bound", Wait::page_request, 20 * kMs, 250, kDone, 2 * kBus + 20 * kMs},
};

class PqMsHwTimeout : public ::testing::TestWithParam<MsTimeoutCase> {};

TEST_P(PqMsHwTimeout, BoundsTheEnginesWaitsForTheCard)
{
    const MsTimeoutCase& c = GetParam();
    PqMachine m(kPq20);
    ScriptedStick stick;
    m.fn.insert_ms(&stick);
    m.open_slot(reg::kMsSlot, 0x0721); // 150 MHz / 8
    m.wr(reg::kHwTimeout, c.count);

    cards::MsResult& a = stick.answer;
    a = {cards::MsStatus::Ok, kBus, 0, 0};
    switch (c.wait) {
    case Wait::handshake: a = {cards::MsStatus::Timeout, kBus, cards::kForever, 0}; break;
    case Wait::ready: a = {cards::MsStatus::Ok, kBus + c.card_time, 0, c.card_time}; break;
    case Wait::int_end: a.int_time = c.card_time; break;
    case Wait::page_request:
        // Two pages; the data request for the second comes after card_time.
        a.int_time = c.card_time;
        stick.int_bits = cards::msint::kBreq;
        break;
    }
    const bool paged = c.wait == Wait::page_request;
    m.wr(reg::kByteCount, paged ? 1024 : 4, 4);
    m.wr(reg::kMsTpc, paged ? cards::tpc::kReadLongData : cards::tpc::kReadShortData);
    const Nanoseconds started = m.sched.now();
    m.wr(reg::kMsTpcControl, reg::kTpcStart | (c.wait == Wait::int_end ? reg::kTpcWaitInt : 0));
    m.sched.run_all();

    const uint32_t status = m.rd(reg::kMsStatus, 4) & ~irq::kReadReady;
    if (!c.status) {
        EXPECT_EQ(status & irq::kTransferDone, 0u) << "the wait never ends";
        return;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(m.sched.now() - started, c.ends_after);
}

INSTANTIATE_TEST_SUITE_P(Table, PqMsHwTimeout, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MsTimeoutCase>& i) { return case_name(i.param.what); });

} // namespace
} // namespace pqtest
