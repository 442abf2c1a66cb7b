// Virtual time for the simulated machine.
//
// Device models never sleep or read a real clock: whatever takes time on the
// hardware is scheduled as an event on this clock. The simulated kernel (ntsim)
// implements it so that the clock jumps to the next event only when every
// simulated thread waits; hwsim's own tests use ManualScheduler.
#pragma once

#include <cstdint>
#include <functional>

namespace hwsim {

using Nanoseconds = uint64_t;

class Scheduler {
public:
    using EventId = uint64_t;

    virtual ~Scheduler() = default;
    // Virtual time since the machine was created.
    virtual Nanoseconds now() const = 0;
    // Runs fn once at virtual time `when` (at once, in order, when `when` has passed).
    // Events due at the same time run in the order they were scheduled.
    // Events run on the machine's event thread, never inside the caller.
    virtual EventId schedule_at(Nanoseconds when, std::function<void()> fn) = 0;
    EventId schedule_in(Nanoseconds delay, std::function<void()> fn) { return schedule_at(now() + delay, std::move(fn)); }
    // Forgets an event that has not run yet; no effect on one that ran or was cancelled.
    virtual void cancel(EventId id) = 0;
};

} // namespace hwsim
