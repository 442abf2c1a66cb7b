// Small fixture for register-level tests of the kc chip model: simulated
// memory, an interrupt recorder, a minimal SD responder standing in for a card
// model, and helpers that speak the register port and the command buffer.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "hwsim/kc/batch_engine.h"
#include "hwsim/kc/chip.h"
#include "hwsim/kc/dma_engine.h"
#include "hwsim/kc/layouts.h"
#include "hwsim/manual_scheduler.h"

namespace kctest {

using namespace hwsim;
using namespace hwsim::kc;

// One contiguous block of simulated memory, 4 MiB by default, seen from the chip as 0x10000000 up
// to 0x10400000. host and phys translate in opposite directions over the same vector, which is not
// resized after construction, so pointers handed out stay valid for the object's lifetime.
class FlatMemory final : public PhysicalMemory {
public:
    explicit FlatMemory(size_t size = 4 << 20) : bytes_(size) {}
    PhysAddr base() const override { return 0x10000000; }
    size_t size() const override { return bytes_.size(); }
    uint8_t* host(PhysAddr pa, size_t len) override
    {
        // The whole range must lie inside the memory; a buffer that starts inside but runs past
        // the end gets null too.
        if (pa < base() || pa + len > base() + size())
            return nullptr;
        return bytes_.data() + (pa - base());
    }
    bool phys(const void* p, PhysAddr* pa) const override
    {
        auto* b = static_cast<const uint8_t*>(p);
        if (b < bytes_.data() || b >= bytes_.data() + bytes_.size())
            return false;
        *pa = base() + (b - bytes_.data());
        return true;
    }
    // Bump allocator. next_ is rounded up to align, which must be a power of two: next_ 5 with
    // align 4096 gives (5 + 4095) & ~4095 = 4096. On false, *pa has already been written and next_
    // stays advanced, so the address counts only when the result is true.
    bool allocate(size_t len, size_t align, PhysAddr, PhysAddr* pa) override
    {
        next_ = (next_ + align - 1) & ~(align - 1);
        *pa = base() + next_;
        next_ += len;
        return next_ <= size();
    }
    // Nothing is given back; space taken by allocate stays taken until the object goes.
    void release(PhysAddr) override {}

private:
    std::vector<uint8_t> bytes_;
    size_t next_ = 0;
};

// level keeps the latest line state, while messages counts up and is not reset here.
struct IrqRecorder final : InterruptOut {
    bool level = false;
    int messages = 0;
    void set_level(bool a) override { level = a; }
    void message() override { messages++; }
};

// Answers every command with R1 status "transfer state", CMD2/CMD9 with a
// 136-bit register, and moves 512-byte blocks of a small store addressed by
// block number. CMD13 with the task-status bit (0x8000) answers 0 for
// `task_polls` polls, then `task_status`; a plain CMD13 leaves out
// READY_FOR_DATA for `busy_polls` polls.
class StubCard final : public cards::SdBus {
public:
    // Simulated durations reported with each result. Tests place themselves inside a command with
    // them, for example by advancing kCmdTime / 2 past the batch fetch.
    static constexpr Nanoseconds kCmdTime = 10000, kBlockTime = 50000;
    bool inserted = true;
    bool write_protected = false;
    std::vector<uint8_t> store = std::vector<uint8_t>(64 * 512);
    // Every command in arrival order, including those left unanswered; tests clear it between
    // steps.
    std::vector<std::pair<uint8_t, uint32_t>> commands;
    // Next block to move. Commands 17, 18, 24 and 25 set it and each block moved advances it, so a
    // multi-block transfer needs no further address.
    uint32_t pos = 0;
    unsigned task_polls = 0, busy_polls = 0;
    uint32_t task_status = 0;
    bool silent = false;       // commands get no response
    bool response_crc = false; // responses arrive with a CRC error
    bool data_crc = false;     // read blocks arrive with a CRC error
    unsigned blocks_read = 0;

    bool present() const override { return inserted; }
    bool write_protect_switch() const override { return write_protected; }
    void set_power(bool on, cards::Voltage) override { cond.powered = on; }
    void set_clock(uint32_t hz) override { cond.clock_hz = hz; }
    void set_bus_width(unsigned w) override { cond.width = w; }
    void set_signalling(cards::Voltage v) override { cond.signalling = v; }
    void set_timing(cards::Timing t) override { cond.timing = t; }
    void set_sample_phase(unsigned p) override { cond.sample_phase = p; }
    void set_drive_phase(unsigned p) override { cond.drive_phase = p; }
    const cards::BusConditions& conditions() const override { return cond; }
    cards::CommandResult command(uint8_t index, uint32_t arg) override
    {
        // Logged before the power check, so an empty list proves that the chip sent nothing, not
        // merely that the card stayed quiet.
        commands.push_back({index, arg});
        cards::CommandResult r;
        if (!cond.powered || silent)
            return r;
        // A CRC error changes the status alone; the response bytes and bus time are still filled
        // in.
        r.status = response_crc ? cards::CommandStatus::CrcError : cards::CommandStatus::Ok;
        r.bus_time = kCmdTime;
        if (index == 2 || index == 9) {
            r.type = cards::ResponseType::R2;
            r.bytes[0] = 0x3F;
            for (unsigned i = 1; i < 17; i++)
                r.bytes[i] = uint8_t(0xA0 + i);
            r.length = 17;
            return r;
        }
        if (index == 17 || index == 18 || index == 24 || index == 25)
            pos = arg;
        r.type = cards::ResponseType::R1;
        // Current state 4 (tran) in bits 12:9 gives 0x800, and READY_FOR_DATA is 0x100.
        uint32_t status = 0x00000900;
        // The task-status form is tested first, so it does not use up busy_polls. With task_polls
        // = 2 the answers are 0, 0, then task_status: three CMD13 in all. The counters stop at
        // zero instead of wrapping.
        if (index == 13 && (arg & 0x8000))
            status = task_polls ? (task_polls--, 0u) : task_status;
        else if (index == 13 && busy_polls)
            status = (busy_polls--, 0x00000800u);
        r.bytes[0] = index;
        r.bytes[1] = uint8_t(status >> 24);
        r.bytes[2] = uint8_t(status >> 16);
        r.bytes[3] = uint8_t(status >> 8);
        r.bytes[4] = uint8_t(status);
        // The CRC field is left zero and not computed; bit 0 is the end bit.
        r.bytes[5] = 0x01;
        r.length = 6;
        return r;
    }
    cards::DataResult read_block(uint8_t* buf, size_t len) override
    {
        // Block numbers wrap at the store's 64 blocks, so pos 70 reads block 6 at offset 3072. len
        // must not exceed 512, or a copy from the last block would run off the store.
        std::copy_n(store.begin() + (pos % (store.size() / 512)) * 512, len, buf);
        pos++;
        blocks_read++;
        // With data_crc set the bytes are still delivered and pos still advances; only the status
        // differs.
        return {data_crc ? cards::DataStatus::CrcError : cards::DataStatus::Ok, kBlockTime, 0};
    }
    cards::DataResult write_block(const uint8_t* buf, size_t len) override
    {
        std::copy_n(buf, len, store.begin() + (pos % (store.size() / 512)) * 512);
        pos++;
        return {cards::DataStatus::Ok, kBlockTime, 1000};
    }
    cards::LineLevels lines() const override { return {}; }

private:
    cards::BusConditions cond;
};

// Wires a chip to the scheduler, memory and configuration space. These are declared before chip
// because its constructor takes them, and members are built in declaration order. Time moves only
// when a test runs sched, and the card is not inserted until a power helper or the test does it.
class KcTest : public ::testing::Test {
protected:
    explicit KcTest(ChipId id = ChipId::kc31) : KcTest(profile(id)) {}
    explicit KcTest(const Profile& p) : chip(p, sched, mem, cfg) { chip.set_interrupt_out(&irq); }

    ManualScheduler sched;
    FlatMemory mem;
    ArrayConfigSpace cfg;
    Chip chip;
    IrqRecorder irq;
    StubCard card;
    PhysAddr cmdbuf = 0x10000000;

    uint8_t port_read(uint16_t addr)
    {
        // Bit 31 starts the access and bits 29:16 carry the low 14 address bits: 0xFD52 becomes
        // 0x3D52, and the word is 0xBD520000. Bit 31 must read back clear before the low byte
        // counts as the value.
        chip.host_write(host::kPort, 4, 0x80000000u | uint32_t(addr & 0x3FFF) << 16);
        const uint32_t v = uint32_t(chip.host_read(host::kPort));
        EXPECT_EQ(v & 0x80000000u, 0u);
        return uint8_t(v);
    }
    uint8_t port_write(uint16_t addr, uint8_t mask, uint8_t value)
    {
        // Bit 30 makes it a write, with the mask in bits 15:8 and the value in 7:0. Writing 0xEC
        // to 0xFE57 under mask 0xFF gives 0xFE57FFEC.
        chip.host_write(host::kPort, 4, 0xC0000000u | uint32_t(addr & 0x3FFF) << 16 | mask << 8 | value);
        return uint8_t(chip.host_read(host::kPort));
    }
    // Null from host is passed on, so callers that dereference the result must stay inside the
    // memory.
    uint8_t* at(PhysAddr pa, size_t len = 1) { return mem.host(pa, len); }
    void put32(PhysAddr pa, uint32_t v)
    {
        // Least significant byte first whatever the machine running the test: 0x11223344 is stored
        // as 44 33 22 11.
        for (unsigned i = 0; i < 4; i++)
            at(pa + i)[0] = uint8_t(v >> (8 * i));
    }
    // Writes the words to the command buffer and starts the batch.
    void send(const std::vector<uint32_t>& words)
    {
        for (size_t i = 0; i < words.size(); i++)
            put32(cmdbuf + 4 * i, words[i]);
        // The address goes in first because the control write starts the batch. The length is in
        // bytes, so 12 words give 0xC0000030. Nothing completes until the caller runs the
        // scheduler.
        chip.host_write(host::kCmdAddr, 4, cmdbuf);
        chip.host_write(host::kCmdCtrl, 4, 0xC0000000u | uint32_t(words.size() * 4));
    }
    static uint32_t rd(uint16_t a) { return HostCmdWord::encode(CmdType::read, a, 0, 0); }
    static uint32_t wr(uint16_t a, uint8_t m, uint8_t v) { return HostCmdWord::encode(CmdType::write, a, m, v); }
    // Holds when the register under the mask equals the value: 0x0C passes mask 0x04 value 0x04
    // and fails mask 0x03 value 0x01.
    static uint32_t ck(uint16_t a, uint8_t m, uint8_t v) { return HostCmdWord::encode(CmdType::check, a, m, v); }
    uint32_t bipr() { return uint32_t(chip.host_read(host::kBipr)); }

    // Slot powered, output on, clock on, SD selected, 4-bit bus, 50 MHz.
    std::vector<uint32_t> sd_on_words() const
    {
        return {wr(0xFD50, 0x03, 0x00), wr(0xFE75, 0x06, 0x06), wr(0xFD55, 0x04, 0x04), wr(0xFD69, 0x04, 0x04),
                wr(0xFD5C, 0x07, 0x02), wr(0xFC03, 0xFF, 0x26), wr(0xFC04, 0xFF, 0x01), wr(0xFDA0, 0x03, 0x01)};
    }
    // The slot on, with the supply bits of kc32/kc53/kc51 (and kc51's regulator) added to the core words.
    void power_chip_slot()
    {
        chip.insert_sd(&card);
        std::vector<uint32_t> w = sd_on_words();
        w.push_back(wr(0xFD71, 0x01, 0x01));
        // kc53 gets bit 0 set and bit 1 cleared; the other chips get both bits set.
        w.push_back(wr(0xFF70, 0x03, chip.profile().chip == ChipId::kc53 ? 0x01 : 0x03));
        w.push_back(wr(0xFF73, 0x08, 0x08));
        w.push_back(wr(0xFF71, 0x08, 0x08)); // kc51's regulator
        send(w);
        sched.run_all();
        // A failed assertion returns from this helper alone; the calling test carries on unless it
        // checks for fatal failures.
        ASSERT_TRUE(chip.sd_gated_on());
        // Drops the power-up batch's completion bit, so that a later check of bipr sees just the
        // test's own work.
        chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
    }
    void power_sd()
    {
        chip.insert_sd(&card);
        send(sd_on_words());
        sched.run_all();
        chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
    }
    // Words that send one SD command with the given SD_TRANSFER mode and wait for its end.
    static std::vector<uint32_t> sd_cmd_words(uint8_t index, uint32_t arg, uint8_t cfg2, uint8_t mode,
                                              uint16_t bs = 0, uint16_t blocks = 0)
    {
        // The argument goes most significant byte first, block size and count low byte first. The
        // mode write to 0xFDB3 starts the transfer, so it must follow all the parameters; the
        // final check then holds the batch until the engine sets bit 6.
        return {wr(0xFDA9, 0xFF, uint8_t(0x40 | index)), wr(0xFDAA, 0xFF, uint8_t(arg >> 24)),
                wr(0xFDAB, 0xFF, uint8_t(arg >> 16)),    wr(0xFDAC, 0xFF, uint8_t(arg >> 8)),
                wr(0xFDAD, 0xFF, uint8_t(arg)),          wr(0xFDA1, 0xFF, cfg2),
                wr(0xFDAF, 0xFF, uint8_t(bs)),           wr(0xFDB0, 0xFF, uint8_t(bs >> 8)),
                wr(0xFDB1, 0xFF, uint8_t(blocks)),       wr(0xFDB2, 0xFF, uint8_t(blocks >> 8)),
                wr(0xFDB3, 0xFF, mode),                  ck(0xFDB3, 0x40, 0x40)};
    }
};

} // namespace kctest
