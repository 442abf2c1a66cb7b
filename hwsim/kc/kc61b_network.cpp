/*
 * Plays both sides of the space the reader shares with the network controller. The reader's
 * configuration writes arrive in Kc61bFunction::write32(), which stores them, reports a newly
 * raised lock request and carries out window commands on NicFunction. NicPeer acts as the other
 * driver on the same lock word: its timed scripts are chains of callbacks passed through later()
 * and acquire(), while its raw calls set bits without looking at the reader's. Its stores bypass
 * write32(), so they trigger neither the watch nor the window.
 */
#include "kc61b_network.h"

#include "ids/kc_chips.h"

namespace hwsim::kc {

namespace {
// One byte of ones per enabled lane: 0b0101 gives 0x00FF00FF.
uint32_t lane_mask(uint8_t byte_enables)
{
    uint32_t m = 0;
    for (unsigned i = 0; i < 4; i++)
        if (byte_enables & (1u << i))
            m |= 0xFFu << (8 * i);
    return m;
}
} // namespace

// ---- the network function

NicFunction::NicFunction()
{
    set_identity(ids::KC_VENDOR_ID, ids::KC61B_NETWORK_DEVICE_ID, ids::KC_NETWORK_CLASS_CODE, ids::KC_REVISION_ID,
                 ids::KC_VENDOR_ID, ids::KC61B_NETWORK_DEVICE_ID);
    add_memory_bar(0, 256);
}

uint32_t NicFunction::read(uint8_t reg) const
{
    auto it = regs_.find(uint8_t(reg & 0xFC));
    return it == regs_.end() ? 0 : it->second;
}

uint32_t NicFunction::indirect(uint16_t addr) const
{
    auto it = indirect_.find(addr);
    return it == indirect_.end() ? 0 : it->second;
}

void NicFunction::write(uint8_t reg, uint32_t value, uint8_t byte_enables)
{
    reg &= 0xFC;
    const uint32_t m = lane_mask(byte_enables);
    const uint32_t v = (read(reg) & ~m) | (value & m);
    regs_[reg] = v;
    if (reg != kIndirectAddr)
        return;
    // A write to 0x74 acts on the second space with the merged value, so data to be stored has to
    // be in 0x70 first: 0x8000F1E0 stores 0x70 at 0xF1E0, while 0x0000F1E0 loads 0x70 from there.
    const uint16_t addr = uint16_t(v);
    if (v & kIndirectWrite)
        indirect_[addr] = read(kIndirectData);
    else
        regs_[kIndirectData] = indirect(addr);
}

uint64_t NicFunction::bar_read(unsigned bar, uint64_t offset, unsigned)
{
    return bar == 0 ? read(uint8_t(offset)) : ~uint64_t(0);
}

void NicFunction::bar_write(unsigned bar, uint64_t offset, unsigned, uint64_t value)
{
    if (bar == 0)
        write(uint8_t(offset), uint32_t(value), 0xF);
}

// ---- the reader's side of the shared space

void Kc61bFunction::store_shared(uint16_t offset, uint32_t mask, uint32_t value)
{
    // The whole read-modify-write runs under the machine lock, or bits changed in between would be
    // lost. Callers such as take_lock() already hold it, hence the recursive mutex.
    std::lock_guard<std::recursive_mutex> guard(lock());
    const uint32_t v = (peek_config(offset, 4) & ~mask) | (value & mask);
    config().store(offset, 4, v);
}

void Kc61bFunction::write32(unsigned fn, uint16_t offset, uint32_t value, uint8_t byte_enables)
{
    // Taken before the store, so that only a request bit going from 0 to 1 counts as raised;
    // rewriting a set bit does not.
    const uint32_t lock_before = peek_config(kLock, 4);
    KcFunction::write32(fn, offset, value, byte_enables);
    if ((offset & 0xFFC) == kLock && watch_ && !(lock_before & NicPeer::kReaderRequest) &&
        (peek_config(kLock, 4) & NicPeer::kReaderRequest))
        watch_->reader_request_raised();
    if ((offset & 0xFFC) != kWindow || window_stuck_)
        return;
    // Decoded from the stored word, so a command may come in partial writes: 0x400F00B0 writes
    // register 0xB0 with all four lanes. With both command bits set the read wins; without a
    // network function a write is dropped but still completes.
    const uint32_t cmd = peek_config(kWindow, 4);
    if (!(cmd & (kWindowRead | kWindowWrite)))
        return;
    const uint8_t reg = uint8_t(cmd);
    const uint8_t be = (cmd >> 16) & 0xF;
    if (cmd & kWindowRead) {
        config().store(kWindowData, 4, nic_ ? nic_->read(reg) : 0xFFFFFFFF);
    } else if (nic_) {
        nic_->write(reg, peek_config(kWindowData, 4), be);
        if (watch_)
            watch_->window_write(reg, nic_->read(reg));
    }
    config().store(kWindow, 4, cmd & ~(kWindowRead | kWindowWrite));
}

void Kc61bFunction::on_power_lost()
{
    KcFunction::on_power_lost();
    if (watch_)
        watch_->shared_bits_lost();
}

// ---- the network driver

NicPeer::NicPeer(Kc61bFunction& reader, NicFunction& nic) : reader_(reader), nic_(nic)
{
    std::lock_guard<std::recursive_mutex> guard(reader_.lock());
    reader_.set_window_watch(this);
}

NicPeer::~NicPeer()
{
    std::lock_guard<std::recursive_mutex> guard(reader_.lock());
    reader_.set_window_watch(nullptr);
}

void NicPeer::take_lock()
{
    std::lock_guard<std::recursive_mutex> guard(reader_.lock());
    store(Kc61bFunction::kLock, kNicRequest | kReaderTurn, kNicRequest);
    held_ = true;
}

void NicPeer::release_lock()
{
    std::lock_guard<std::recursive_mutex> guard(reader_.lock());
    leave();
}

void NicPeer::die_asking()
{
    std::lock_guard<std::recursive_mutex> guard(reader_.lock());
    store(Kc61bFunction::kLock, kNicRequest | kReaderTurn, kNicRequest | kReaderTurn);
    held_ = true;
    dead_ = true;
}

void NicPeer::release_lock_after(Nanoseconds delay)
{
    later(delay, [this] { leave(); });
}

void NicPeer::announce_aspm(uint8_t value)
{
    store(Kc61bFunction::kLock, 0x3u << 28 | kAspmChanged, uint32_t(value & 3) << 28 | kAspmChanged);
}

void NicPeer::save_host_aspm(uint8_t value)
{
    store(Kc61bFunction::kLock, 0x3u << kSavedAspmShift | kHostAspmSaved,
          uint32_t(value & 3) << kSavedAspmShift | kHostAspmSaved);
}

void NicPeer::later(Nanoseconds delay, std::function<void()> step)
{
    std::lock_guard<std::recursive_mutex> guard(reader_.lock());
    // A step due now runs now, on the caller's thread: a script that holds the lock from
    // the start holds it before the reader can look, instead of racing the reader's start
    // for the order of two things at one virtual time.
    if (delay == 0) {
        if (!dead_)
            step();
        return;
    }
    // dead_ is looked at again when the step comes due, since the peer may have died in the
    // meantime.
    nic_.schedule_in(delay, [this, step = std::move(step)] {
        if (!dead_)
            step();
    });
}

// The network driver's side of the lock: its request flag up; while the reader
// asks too, it backs off when the turn is the reader's (flag down until the
// turn comes back) and waits with its flag up when the turn is its own.
void NicPeer::acquire(std::function<void()> then)
{
    store(Kc61bFunction::kLock, kNicRequest, kNicRequest);
    contend(std::move(then));
}

void NicPeer::contend(std::function<void()> then)
{
    // With the reader's request clear the peer enters whatever the turn says. Otherwise 0x00808080
    // makes it withdraw and wait, and 0x00008080 makes it keep its flag up and poll.
    const uint32_t w = lock_word();
    if (!(w & kReaderRequest)) {
        held_ = true;
        entries_++;
        then();
        return;
    }
    if (w & kReaderTurn) {
        store(Kc61bFunction::kLock, kNicRequest, 0);
        wait_for_turn(std::move(then));
        return;
    }
    later(kPoll, [this, then = std::move(then)]() mutable { contend(std::move(then)); });
}

void NicPeer::wait_for_turn(std::function<void()> then)
{
    if (lock_word() & kReaderTurn) {
        later(kPoll, [this, then = std::move(then)]() mutable { wait_for_turn(std::move(then)); });
        return;
    }
    // The request flag is down here, so entry starts over with acquire(), which raises it and
    // checks the reader again.
    acquire(std::move(then));
}

void NicPeer::leave()
{
    held_ = false;
    store(Kc61bFunction::kLock, kNicRequest | kReaderTurn, kReaderTurn);
}

void NicPeer::hold_lock(Nanoseconds after, Nanoseconds hold)
{
    // The hold counts from the moment of entry, so time spent waiting for the reader does not
    // shorten it.
    later(after, [this, hold] { acquire([this, hold] { later(hold, [this] { leave(); }); }); });
}

void NicPeer::hold_lock_forever(Nanoseconds after)
{
    later(after, [this] { acquire([] {}); });
}

void NicPeer::die_holding_lock(Nanoseconds after)
{
    // Dying inside the callback leaves held_ and the request flag set, and later() then drops the
    // remaining steps, a pending release included.
    later(after, [this] { acquire([this] { dead_ = true; }); });
}

void NicPeer::ask_with_reader(Nanoseconds hold)
{
    std::lock_guard<std::recursive_mutex> guard(reader_.lock());
    ask_with_reader_ = true;
    ask_hold_ = hold;
}

void NicPeer::reader_request_raised()
{
    if (!ask_with_reader_ || dead_)
        return;
    // Works once per ask_with_reader(). This runs inside the reader's write32() with its request
    // already stored, so contend() sees it and the turn bit decides who goes first.
    ask_with_reader_ = false;
    acquire([this] { later(ask_hold_, [this] { leave(); }); });
}

void NicPeer::load(Nanoseconds after)
{
    later(after, [this] {
        acquire([this] {
            set_loaded(true);
            later(kHandshakeHold, [this] { leave(); });
        });
    });
}

void NicPeer::unload(Nanoseconds after)
{
    later(after, [this] {
        acquire([this] {
            set_loaded(false);
            later(kHandshakeHold, [this] { leave(); });
        });
    });
}

void NicPeer::window_write(uint8_t reg, uint32_t value_after)
{
    if (held_)
        intrusions_.push_back({reader_.chip().scheduler().now(), reg, value_after});
}

} // namespace hwsim::kc
