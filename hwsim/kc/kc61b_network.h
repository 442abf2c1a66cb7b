// kc61b shares its PCI Express device with a network controller. The reader
// is function 0, the network controller function 1 (the multi-function bit of
// function 0 says so). The two drivers meet in the reader's configuration
// space:
//
//   0x818  bit 7 network request, bit 15 reader request, bit 23 turn
//          (1 = the reader's), bits 25:24 saved host-bridge ASPM, bit 26 saved
//          flag, bits 29:28 the network driver's ASPM value, bit 30 changed
//   0x74C  bit 24 network driver loaded, bit 25 reader driver loaded
//   0x820  network register window: bit 31 read, bit 30 write, bits 19:16
//          byte enables, bits 7:0 register; 0x824 the data
//
// The window completes at once (bits 31 and 30 read 0 after the write) unless
// a test makes it stick; without a network function it reads all ones.
// Inside the network function, register 0x74 (bit 31 write) and 0x70 (data)
// reach a second, 16-bit address space.
//
// NicPeer stands in for the network controller's driver. It takes part in the
// lock by the protocol both drivers follow (two request flags and a turn, after
// Dekker): it may take the lock for a while, keep it, die holding it, ask for it
// at the very moment the reader does, and load
// or unload (its loaded flag set or cleared under the lock) while the reader
// runs. While it holds the lock it records every write that reaches the
// network function through the reader's window: the reader may touch the
// shared words (0xB0, 0xD0, 0xF0, and 0xF1E0 / 0xF1E8 behind the 0x74/0x70
// pair) only while it holds the lock itself. The lock and flags live in the
// reader's configuration space: when the device loses main power they are gone,
// and with them the peer's hold (it does not take the lock again by itself).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "kc_function.h"

namespace hwsim::kc {

class NicFunction final : public PciFunction {
public:
    static constexpr uint8_t kIndirectAddr = 0x74, kIndirectData = 0x70;
    static constexpr uint32_t kIndirectWrite = 0x80000000;

    NicFunction();
    // Register access as the reader's window and the network driver make it.
    uint32_t read(uint8_t reg) const;
    void write(uint8_t reg, uint32_t value, uint8_t byte_enables);
    // The second address space behind 0x74/0x70.
    uint32_t indirect(uint16_t addr) const;
    void set_indirect(uint16_t addr, uint32_t value) { indirect_[addr] = value; }

    using PciFunction::schedule_in;

private:
    std::map<uint8_t, uint32_t> regs_;
    std::map<uint16_t, uint32_t> indirect_;

    uint64_t bar_read(unsigned bar, uint64_t offset, unsigned size) override;
    void bar_write(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
};

// Who wants to know about the reader's writes into the network function, and about the
// loss of the shared bits (the reader's configuration space goes with its main power).
class WindowWatch {
public:
    virtual ~WindowWatch() = default;
    // A write through the window has reached network register `reg`.
    virtual void window_write(uint8_t reg, uint32_t value_after) = 0;
    virtual void shared_bits_lost() = 0;
    // The reader has just raised its request flag for the lock.
    virtual void reader_request_raised() = 0;
};

class Kc61bFunction final : public KcFunction {
public:
    static constexpr uint16_t kLock = 0x818, kLoaded = 0x74C, kWindow = 0x820, kWindowData = 0x824;
    static constexpr uint32_t kWindowRead = 0x80000000, kWindowWrite = 0x40000000;

    Kc61bFunction(Scheduler& sched, PhysicalMemory& mem) : KcFunction(ChipId::kc61b, sched, mem) {}
    void set_network(NicFunction* nic) { nic_ = nic; }
    NicFunction* network() const { return nic_; }
    void set_window_watch(WindowWatch* watch) { watch_ = watch; }
    // A window whose busy bits never clear (the driver's wait times out).
    void set_window_stuck(bool stuck) { window_stuck_ = stuck; }
    // The shared bits as the network side changes them (with the machine lock).
    void store_shared(uint16_t offset, uint32_t mask, uint32_t value);

private:
    NicFunction* nic_ = nullptr;
    WindowWatch* watch_ = nullptr;
    bool window_stuck_ = false;

    void write32(unsigned fn, uint16_t offset, uint32_t value, uint8_t byte_enables) override;
    void on_power_lost() override;
};

class NicPeer final : private WindowWatch {
public:
    static constexpr uint32_t kNicRequest = 1u << 7, kReaderRequest = 1u << 15, kReaderTurn = 1u << 23;
    static constexpr uint32_t kSavedAspmShift = 24, kHostAspmSaved = 1u << 26, kAspmChanged = 1u << 30;
    static constexpr uint32_t kNicLoaded = 1u << 24, kReaderLoaded = 1u << 25;
    // How often a waiting network driver looks at the lock again, and how long
    // its load and unload keep the lock (its own set-up).
    static constexpr Nanoseconds kPoll = 100000, kHandshakeHold = 2000000;

    // A write that reached the network function while this peer held the lock.
    struct Intrusion {
        Nanoseconds at;
        uint8_t reg;
        uint32_t value; // the register after the write (0x74: bits 15:0 the word addressed)
    };

    NicPeer(Kc61bFunction& reader, NicFunction& nic);
    ~NicPeer() override;
    NicPeer(const NicPeer&) = delete;
    NicPeer& operator=(const NicPeer&) = delete;

    // --- the raw bits, without the protocol (register-level tests) ---
    void set_loaded(bool loaded) { store(Kc61bFunction::kLoaded, kNicLoaded, loaded ? kNicLoaded : 0); }
    // Holds the lock: request flag set, turn kept by the network driver.
    void take_lock();
    // Leaves it: the turn goes to the reader, the request flag drops.
    void release_lock();
    // Its request flag up on the reader's turn, for good: a driver that died while it
    // asked. Whether it got in is unknowable to the reader; it counts as holding.
    void die_asking();
    void release_lock_after(Nanoseconds delay);
    // The network driver chose an ASPM value (bits 1:0) and raises the changed flag.
    void announce_aspm(uint8_t value);
    // The host bridge's ASPM as the network driver saved it, and the saved flag.
    void save_host_aspm(uint8_t value);

    // --- the network driver by the protocol, `after` from now on the machine's clock ---
    void hold_lock(Nanoseconds after, Nanoseconds hold);
    void hold_lock_forever(Nanoseconds after);
    // Takes the lock and stops: nothing of the script runs after that.
    void die_holding_lock(Nanoseconds after);
    // Asks for the lock at the very moment the reader next raises its request flag (both
    // flags up before either side looks at the other's), and holds it `hold` once in.
    void ask_with_reader(Nanoseconds hold);
    // Its load (loaded flag set) and unload (cleared), each under the lock.
    void load(Nanoseconds after);
    void unload(Nanoseconds after);

    uint32_t lock_word() const { return reader_.peek_config(Kc61bFunction::kLock, 4); }
    bool reader_loaded() const { return reader_.peek_config(Kc61bFunction::kLoaded, 4) & kReaderLoaded; }
    bool holds_lock() const { return held_; }
    // Times the peer entered the lock by the protocol.
    unsigned times_locked() const { return entries_; }
    const std::vector<Intrusion>& intrusions() const { return intrusions_; }

private:
    Kc61bFunction& reader_;
    NicFunction& nic_;
    bool held_ = false;
    bool dead_ = false;
    bool ask_with_reader_ = false;
    Nanoseconds ask_hold_ = 0;
    unsigned entries_ = 0;
    std::vector<Intrusion> intrusions_;

    void store(uint16_t offset, uint32_t mask, uint32_t value) { reader_.store_shared(offset, mask, value); }
    void later(Nanoseconds delay, std::function<void()> step);
    void acquire(std::function<void()> then);
    void contend(std::function<void()> then);
    void wait_for_turn(std::function<void()> then);
    void leave();
    void window_write(uint8_t reg, uint32_t value_after) override;
    void shared_bits_lost() override { held_ = false; }
    void reader_request_raised() override;
};

} // namespace hwsim::kc
