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
// NicPeer stands in for the network controller's driver: it takes and leaves
// the shared lock, sets its loaded flag and announces an ASPM value, so tests
// script the other side of the protocol.
#pragma once

#include <cstdint>
#include <map>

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

private:
    std::map<uint8_t, uint32_t> regs_;
    std::map<uint16_t, uint32_t> indirect_;

    uint64_t bar_read(unsigned bar, uint64_t offset, unsigned size) override;
    void bar_write(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
};

class Kc61bFunction final : public KcFunction {
public:
    static constexpr uint16_t kLock = 0x818, kLoaded = 0x74C, kWindow = 0x820, kWindowData = 0x824;
    static constexpr uint32_t kWindowRead = 0x80000000, kWindowWrite = 0x40000000;

    Kc61bFunction(Scheduler& sched, PhysicalMemory& mem) : KcFunction(ChipId::kc61b, sched, mem) {}
    void set_network(NicFunction* nic) { nic_ = nic; }
    // A window whose busy bits never clear (the driver's wait times out).
    void set_window_stuck(bool stuck) { window_stuck_ = stuck; }
    // The shared bits as the network side changes them (with the machine lock).
    void store_shared(uint16_t offset, uint32_t mask, uint32_t value);

private:
    NicFunction* nic_ = nullptr;
    bool window_stuck_ = false;

    void write32(unsigned fn, uint16_t offset, uint32_t value, uint8_t byte_enables) override;
};

class NicPeer {
public:
    static constexpr uint32_t kNicRequest = 1u << 7, kReaderRequest = 1u << 15, kReaderTurn = 1u << 23;
    static constexpr uint32_t kHostAspmSaved = 1u << 26, kAspmChanged = 1u << 30;
    static constexpr uint32_t kNicLoaded = 1u << 24, kReaderLoaded = 1u << 25;

    NicPeer(Kc61bFunction& reader, Scheduler& clock) : reader_(reader), clock_(clock) {}

    void set_loaded(bool loaded) { reader_.store_shared(Kc61bFunction::kLoaded, kNicLoaded, loaded ? kNicLoaded : 0); }
    // Holds the lock: request flag set, turn kept by the network driver.
    void take_lock() { reader_.store_shared(Kc61bFunction::kLock, kNicRequest | kReaderTurn, kNicRequest); }
    // Leaves it: the turn goes to the reader, the request flag drops.
    void release_lock() { reader_.store_shared(Kc61bFunction::kLock, kNicRequest | kReaderTurn, kReaderTurn); }
    void release_lock_after(Nanoseconds delay);
    // The network driver chose an ASPM value (bits 1:0) and raises the changed flag.
    void announce_aspm(uint8_t value);

    uint32_t lock_word() const { return reader_.peek_config(Kc61bFunction::kLock, 4); }
    bool reader_loaded() const { return reader_.peek_config(Kc61bFunction::kLoaded, 4) & kReaderLoaded; }

private:
    Kc61bFunction& reader_;
    Scheduler& clock_;
};

} // namespace hwsim::kc
