// The parallel new-task hardware of the ADMA3 chips (SD command queueing).
//
// Writing host register 0x24 with bit 31 and a task count X in bits 3:0 makes
// the chip send, for each of the X entries of the task list at host 0x20,
// CMD44 and CMD45 with the entry's arguments, and then poll the card with
// CMD13 (task-status request) until the card reports a ready task. The ready
// bits are ORed into 0xFDC6..0xFDC9 (0xFDC9 holds bits 7:0), which software
// re-arms by writing 0xFF (write one to clear). Host 0x24 bit 31 reads set
// while the hardware runs; writing it set again meanwhile does not restart the
// list (the hardware CMD13, bit 17, is asked by a read-modify-write of 0x24).
// The new-task flags 0xFDC2..0xFDC5 show the task ids the hardware announced
// (0xFDC5 holds ids 7:0).
#pragma once

#include <cstdint>

#include "engine.h"
#include "hwsim/cards/sd_bus.h"
#include "hwsim/sched.h"

namespace hwsim::kc {

class Chip;

class TaskEngine final : public CardEngine {
public:
    static constexpr uint32_t kStart = 0x80000000; // host 0x24: start, and busy while running
    static constexpr uint32_t kCountMask = 0x0F;
    static constexpr uint16_t kNewTaskFlags = 0xFDC2; // ..0xFDC5
    static constexpr uint16_t kTaskStatus = 0xFDC6;   // ..0xFDC9
    // Pause between two task-status polls.
    static constexpr Nanoseconds kPollGap = 10000;

    explicit TaskEngine(Chip& chip) : chip_(chip) {}

    // Starts sending `count` entries of the list at `list`.
    void start(uint32_t list, unsigned count);
    bool running() const { return running_; }

    // CardEngine: started through the host window only; it never holds up a
    // batch's check entry.
    bool owns(uint16_t) const override { return false; }
    void register_written(uint16_t, uint8_t) override {}
    bool busy() const override { return false; }
    void bus_changed() override {}
    void abort() override;

private:
    Chip& chip_;
    bool running_ = false;
    uint32_t list_ = 0;
    unsigned count_ = 0;
    unsigned step_ = 0; // 2 commands per entry, then the polls
    Scheduler::EventId event_ = 0;

    void next();
    // Sends one command; false (and the run ends with the failure bit) when
    // the card cannot answer.
    bool send(uint8_t index, uint32_t arg, cards::CommandResult* res);
    void finish(bool ok);
};

} // namespace hwsim::kc
