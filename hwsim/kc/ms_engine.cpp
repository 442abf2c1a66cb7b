/*
 * Runs Memory Stick transfers as a chain of scheduled events: a start latches the setup registers,
 * then each unit passes through `run_tpc`, `after_tpc` and `after_int` until `finish` reports the
 * result. Data moves between the card and either the page buffer or the ring shared with the DMA
 * engine. One pending event at a time drives the chain, except while a write waits for ring data,
 * when `pump` resumes it. A second event tracks an INT still owed by the card after the TPC has
 * ended. `abort` cancels both, so it comes before a restart.
 */
#include "ms_engine.h"

#include <algorithm>

#include "chip.h"
#include "dma_engine.h"

namespace hwsim::kc {

using cards::MsResult;
using cards::MsStatus;

namespace {

constexpr uint8_t kModeMask = 0x0F;
// Bit 2 separates the write modes from the read modes, yet the data direction is taken from the
// TPC itself, not from here.
constexpr uint8_t kModeReadBytes = 0x00, kModeReadPage = 0x01, kModeWriteBytes = 0x04, kModeWritePage = 0x05,
                  kModeReadMulti = 0x08, kModeWriteMulti = 0x0C;
constexpr size_t kPage = 512, kUnit2k = 2048;

// The card's INT (GET_INT layout) in the parallel form of 0xFD42's low bits.
uint8_t parallel_form(uint8_t int_reg)
{
    using namespace cards::msint;
    return uint8_t(((int_reg & kCed) ? 0x01 : 0) | ((int_reg & kErr) ? 0x02 : 0) | ((int_reg & kBreq) ? 0x04 : 0) |
                   ((int_reg & kCmdnk) ? 0x08 : 0));
}

unsigned width_of(uint8_t cfg)
{
    // Eight lines need bit 7 as well: 0x98 gives 8, 0x18 alone falls through to 1, and 0x10 gives
    // 4.
    if ((cfg & 0x18) == 0x18 && (cfg & 0x80))
        return 8;
    return (cfg & 0x18) == 0x10 ? 4 : 1;
}

} // namespace

bool MsEngine::owns(uint16_t addr) const { return addr == msreg::kTransfer || addr == msreg::kStop; }

void MsEngine::register_written(uint16_t addr, uint8_t value)
{
    if (addr == msreg::kTransfer && (value & msreg::kStart))
        start(chip_.regs().peek(msreg::kTransfer));
    else if (addr == msreg::kStop && (value & 0x88) == 0x88) {
        abort();
        result_ = 0;
        int_seen_ = false;
        chip_.regs().set_bits(msreg::kTransfer, msreg::kError, false);
    }
}

cards::MsBus* MsEngine::card() const { return chip_.ms_card(); }

bool MsEngine::gated_on() const
{
    const RegisterFile& r = chip_.regs();
    return chip_.sd_slot_powered() && (r.peek(msreg::kOutputEnable) & msreg::kOe) &&
           (r.peek(msreg::kClockEnable) & msreg::kClock) && (r.peek(msreg::kCardSelect) & 0x07) == msreg::kSelect;
}

void MsEngine::bus_changed()
{
    cards::MsBus* c = card();
    if (!c)
        return;
    const bool power = chip_.sd_slot_powered();
    // Power reaches the card only on a change, with `powered_` holding what it was last told;
    // clock and width are passed on at each call.
    if (power != powered_) {
        powered_ = power;
        c->set_power(power);
    }
    const RegisterFile& r = chip_.regs();
    const bool clock_on = r.peek(msreg::kClockEnable) & msreg::kClock;
    c->set_clock(clock_on ? chip_.card_clock_hz() / 2 : 0);
    c->set_bus_width(width_of(r.peek(msreg::kCfg)));
}

bool MsEngine::parallel() const { return width_of(chip_.regs().peek(msreg::kCfg)) > 1; }

uint8_t MsEngine::bus_int() const
{
    if (!card() || !gated_on() || !parallel())
        return 0;
    return parallel_form(card()->int_reg());
}

uint8_t MsEngine::trans_cfg() const
{
    // While a TPC runs the low bits read 0, since the lines carry INT only when the bus is idle.
    return uint8_t((int_seen_ ? msreg::kIntSeen : 0) | result_ | (busy_ ? 0 : bus_int()));
}

void MsEngine::schedule(Nanoseconds delay, void (MsEngine::*step)())
{
    event_ = chip_.scheduler().schedule_in(delay, [this, step] {
        // Cleared before the step runs, because the step may store a new event here that must
        // survive.
        event_ = 0;
        (this->*step)();
    });
}

void MsEngine::abort()
{
    chip_.scheduler().cancel(event_);
    event_ = 0;
    chip_.scheduler().cancel(int_due_);
    int_due_ = 0;
    // A stopped transfer shows the end bit without the start bit; an idle engine leaves the
    // register alone.
    if (busy_) {
        busy_ = false;
        RegisterFile& r = chip_.regs();
        r.poke(msreg::kTransfer, uint8_t((r.peek(msreg::kTransfer) & ~msreg::kStart) | msreg::kEnd));
    }
    waiting_for_ring_ = false;
}

bool MsEngine::multi() const { return mode_ == kModeReadMulti || mode_ == kModeWriteMulti; }

bool MsEngine::from_ring() const
{
    if (multi())
        return true;
    return (mode_ == kModeReadPage || mode_ == kModeWritePage) && !(chip_.regs().peek(msreg::kDataSource) & 0x01);
}

void MsEngine::start(uint8_t value)
{
    // Must precede the setup below: it would otherwise clear the new busy flag and set the end bit
    // for the new transfer.
    abort();
    RegisterFile& r = chip_.regs();
    mode_ = value & kModeMask;
    busy_ = true;
    // The start bit stays set while the transfer runs: 0xE5 is stored as 0x85.
    r.poke(msreg::kTransfer, uint8_t(value & ~(msreg::kEnd | msreg::kError)));
    result_ = 0;
    int_seen_ = false;
    tpc_ = r.peek(msreg::kTpc);
    wait_int_ = r.peek(msreg::kTransCfg) & msreg::kWaitInt;
    untimed_ = r.peek(msreg::kCfg) & msreg::kCfgUntimedInt;
    bus_changed();
    switch (mode_) {
    case kModeReadBytes:
    case kModeWriteBytes:
        unit_ = r.peek(msreg::kByteCnt);
        units_ = 1;
        break;
    case kModeReadPage:
    case kModeWritePage:
        unit_ = kPage;
        units_ = 1;
        break;
    case kModeReadMulti:
    case kModeWriteMulti: {
        const size_t sectors = r.peek(msreg::kSectorLo) | size_t(r.peek(msreg::kSectorHi)) << 8;
        unit_ = (r.peek(msreg::kCfg) & msreg::kCfg2k) ? kUnit2k : kPage;
        // Eight sectors make 2 units of 2K or 8 pages; the division drops a remainder, so 3
        // sectors in 2K mode give 0 units.
        units_ = unsigned(sectors * kPage / unit_);
        break;
    }
    default:
        finish(msreg::kReadyTimeout, true);
        return;
    }
    // Nothing to move counts as success, and it keeps the countdown in `after_int` from starting
    // at zero.
    if (units_ == 0) {
        finish(0, false);
        return;
    }
    run_tpc();
}

void MsEngine::pump()
{
    if (waiting_for_ring_ && chip_.ring().size() >= unit_) {
        waiting_for_ring_ = false;
        run_tpc();
    }
}

void MsEngine::run_tpc()
{
    RegisterFile& r = chip_.regs();
    const bool write = cards::tpc::is_write(tpc_);
    buf_.assign(unit_, 0);
    if (write && from_ring()) {
        std::deque<uint8_t>& ring = chip_.ring();
        // No event is pending during this wait: only `pump`, or a stop or restart, gets the engine
        // out of it.
        if (ring.size() < unit_) {
            waiting_for_ring_ = true;
            return;
        }
        std::copy(ring.begin(), ring.begin() + ptrdiff_t(unit_), buf_.begin());
        ring.erase(ring.begin(), ring.begin() + ptrdiff_t(unit_));
    } else if (write) {
        for (size_t i = 0; i < unit_ && i < msreg::kPageBufferSize; i++)
            buf_[i] = r.peek(uint16_t(msreg::kPageBuffer + i));
    }
    cards::MsBus* c = card();
    if (!c || !c->present() || !gated_on()) {
        event_ = chip_.scheduler().schedule_in(kNoResponseTime, [this] {
            event_ = 0;
            finish(msreg::kReadyTimeout, true);
        });
        return;
    }
    uint32_t head = 0;
    // The journal gets the first four bytes written, first byte highest, padded with zeros: 12 34
    // becomes 0x12340000. Reads log 0.
    for (size_t i = 0; i < 4; i++)
        head = head << 8 | (i < buf_.size() && write ? buf_[i] : 0);
    chip_.journal().add(chip_.scheduler().now(), Access::ms_tpc, tpc_, head);
    // The card acts at once, but its answer and any read data become visible only after the bus
    // time has passed.
    tpc_result_ = c->run_tpc(tpc_, buf_.data(), buf_.size());
    event_ = chip_.scheduler().schedule_in(tpc_result_.bus_time, [this] {
        event_ = 0;
        const cards::MsResult res = tpc_result_; // the next TPC may start from here
        after_tpc(res);
    });
}

void MsEngine::after_tpc(const MsResult& res)
{
    // Checked before any data is stored, so a failed read leaves the page buffer and the ring
    // unchanged.
    if (res.status != MsStatus::Ok) {
        finish(res.status == MsStatus::CrcError ? msreg::kCrc : msreg::kReadyTimeout, true);
        return;
    }
    if (!cards::tpc::is_write(tpc_)) {
        if (from_ring()) {
            chip_.ring().insert(chip_.ring().end(), buf_.begin(), buf_.end());
            chip_.dma().pump();
        } else {
            RegisterFile& r = chip_.regs();
            for (size_t i = 0; i < buf_.size() && i < msreg::kPageBufferSize; i++)
                r.poke(uint16_t(msreg::kPageBuffer + i), buf_[i]);
        }
    } else if (from_ring()) {
        chip_.dma().pump(); // the DMA engine ends once the ring is empty
    }
    if (!wait_int_) {
        // Registered first, because `after_int` may finish the transfer and notify the chip, and
        // `busy` must already count the owed INT by then.
        int_owed(res.int_time);
        after_int();
        return;
    }
    if (untimed_) {
        if (res.int_time != cards::kForever)
            schedule(res.int_time, &MsEngine::int_raised);
        return; // no INT: only a stop ends the TPC
    }
    // An INT due in 300 ms fails at the 200 ms limit; one due at exactly 200 ms still succeeds.
    if (res.int_time == cards::kForever || res.int_time > kReadyTimeout) {
        event_ = chip_.scheduler().schedule_in(kReadyTimeout, [this] {
            event_ = 0;
            finish(msreg::kReadyTimeout, true);
        });
        return;
    }
    schedule(res.int_time, &MsEngine::int_raised);
}

void MsEngine::int_owed(Nanoseconds int_time)
{
    chip_.scheduler().cancel(int_due_);
    int_due_ = 0;
    // Zero means no delay is left to wait out, and an INT that never comes must not keep `busy`
    // true.
    if (int_time == cards::kForever || int_time == 0)
        return;
    int_due_ = chip_.scheduler().schedule_in(int_time, [this] {
        int_due_ = 0;
        // `busy` has just turned false, so a batch check waiting on it can be looked at again.
        chip_.engines_progressed();
    });
}

void MsEngine::int_raised()
{
    // Set before moving on, so that the bit is already readable when `finish` notifies the chip.
    int_seen_ = true;
    after_int();
}

// After a unit: the next one goes while the card requests data (a serial bus shows
// INT alone); a card that ended the command early, or refused it, ends the transfer failed.
void MsEngine::after_int()
{
    if (--units_ == 0) {
        finish(0, false);
        return;
    }
    // A serial bus cannot show BREQ, so it counts as requested there; without wait-INT the request
    // is not consulted at all.
    const bool breq = !parallel() || (bus_int() & parallel_form(cards::msint::kBreq));
    if (wait_int_ && !breq) {
        // The error bit is set with neither CRC nor time-out, which tells a card's early end from
        // a bus failure.
        finish(0, true);
        return;
    }
    run_tpc();
}

void MsEngine::finish(uint8_t result, bool failed)
{
    RegisterFile& r = chip_.regs();
    result_ = result;
    const uint8_t t = r.peek(msreg::kTransfer);
    // Mode bits stay and the start bit goes: 0x8C becomes 0x4C, or 0x6C on failure.
    r.poke(msreg::kTransfer, uint8_t((t & kModeMask) | msreg::kEnd | (failed ? msreg::kError : 0)));
    // The engine is idle before the DMA engine and the chip are told, so a new start made in
    // response is not overwritten here.
    busy_ = false;
    waiting_for_ring_ = false;
    if (failed && from_ring())
        chip_.dma().fail();
    chip_.engines_progressed();
}

} // namespace hwsim::kc
