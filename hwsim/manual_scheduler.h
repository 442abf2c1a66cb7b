// A Scheduler whose clock moves only when a test says so: hwsim's own tests
// drive models with it, without the simulated kernel.
#pragma once

#include <map>
#include <utility>

#include "sched.h"

namespace hwsim {

class ManualScheduler final : public Scheduler {
public:
    Nanoseconds now() const override { return now_; }
    EventId schedule_at(Nanoseconds when, std::function<void()> fn) override;
    void cancel(EventId id) override;

    // Runs every event due at or before `when`, in time order, then sets the clock to `when`.
    void advance_to(Nanoseconds when);
    void advance_by(Nanoseconds delta) { advance_to(now_ + delta); }
    // Runs events until none is left; returns false when more than `limit` ran.
    bool run_all(size_t limit = 1000000);
    bool idle() const { return events_.empty(); }

private:
    // Ordered by (time, id): the id keeps events of one time in scheduling order.
    std::map<std::pair<Nanoseconds, EventId>, std::function<void()>> events_;
    std::map<EventId, Nanoseconds> when_;
    Nanoseconds now_ = 0;
    EventId next_id_ = 1;

    bool run_next(Nanoseconds limit);
};

} // namespace hwsim
