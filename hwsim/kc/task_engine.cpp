/*
 * Walks a task list as a chain of scheduler events, with step_ as the position: entry step_ / 2
 * gives CMD44 on even steps and CMD45 on odd ones, and from step 2 * count_ on next() polls with
 * CMD13. A command is sent at once and the following step waits for its bus time, so one event is
 * pending at most. finish() ends a run; abort() ends it without a result.
 */
#include "task_engine.h"

#include "chip.h"
#include "layouts.h"
#include "sd_engine.h"

namespace hwsim::kc {

void TaskEngine::start(uint32_t list, unsigned count)
{
    // Cancels the pending step of an earlier run, which would otherwise advance the new list. A
    // count of 0 goes straight to polling.
    abort();
    list_ = list;
    count_ = count & kCountMask;
    step_ = 0;
    running_ = true;
    next();
}

void TaskEngine::abort()
{
    chip_.scheduler().cancel(event_);
    event_ = 0;
    running_ = false;
}

bool TaskEngine::send(uint8_t index, uint32_t arg, cards::CommandResult* res)
{
    cards::SdBus* card = chip_.sd_card();
    if (!card || !chip_.sd_gated_on())
        return false;
    chip_.journal().add(chip_.scheduler().now(), Access::sd_command, index, arg);
    *res = card->command(index, arg);
    return res->status == cards::CommandStatus::Ok;
}

void TaskEngine::next()
{
    event_ = 0;
    if (!running_)
        return;
    RegisterFile& r = chip_.regs();
    cards::CommandResult res;
    if (step_ < 2 * count_) {
        const uint8_t* e = chip_.memory().host(list_ + sizeof(Adma3TaskEntry) * (step_ / 2), sizeof(Adma3TaskEntry));
        if (!e) {
            finish(false);
            return;
        }
        const bool cmd44 = step_ % 2 == 0;
        const uint32_t arg = be32(e + (cmd44 ? offsetof(Adma3TaskEntry, cmd44_arg) : offsetof(Adma3TaskEntry, cmd45_arg)));
        if (!send(cmd44 ? 44 : 45, arg, &res)) {
            finish(false);
            return;
        }
        if (cmd44) {
            // Task id 10 gives register 0xFDC2 + 3 - 1 = 0xFDC4, bit 2.
            const unsigned id = (arg >> 16) & 0x1F;
            const uint16_t reg = uint16_t(kNewTaskFlags + 3 - id / 8);
            r.poke(reg, uint8_t(r.peek(reg) | 1u << (id % 8)));
        }
        step_++;
        event_ = chip_.scheduler().schedule_in(res.bus_time, [this] { next(); });
        return;
    }
    const uint32_t rca = uint32_t(r.peek(sdreg::kRcaHigh)) << 24 | uint32_t(r.peek(sdreg::kRcaLow)) << 16;
    if (!send(13, rca | 0x8000, &res)) {
        finish(false);
        return;
    }
    const uint32_t ready = res.word();
    if (ready == 0) {
        event_ = chip_.scheduler().schedule_in(res.bus_time + kPollGap, [this] { next(); });
        return;
    }
    // Bits 7:0 land in 0xFDC9, bits 31:24 in 0xFDC6.
    for (unsigned i = 0; i < 4; i++) {
        const uint16_t reg = uint16_t(kTaskStatus + 3 - i);
        r.poke(reg, uint8_t(r.peek(reg) | uint8_t(ready >> (8 * i))));
    }
    event_ = chip_.scheduler().schedule_in(res.bus_time, [this] { finish(true); });
}

// A failed command ends the run with 0xFEC3 bit 7, as a failed hardware CMD13 does.
void TaskEngine::finish(bool ok)
{
    event_ = 0;
    running_ = false;
    if (!ok)
        chip_.regs().set_bits(sdreg::kCqStatus, 0x80, true);
}

} // namespace hwsim::kc
