/*
 * Keeps queued events in one map ordered by time and id, and a second map from id to time that
 * lets cancel rebuild the key; both must change together.
 */
#include "manual_scheduler.h"

namespace hwsim {

Scheduler::EventId ManualScheduler::schedule_at(Nanoseconds when, std::function<void()> fn)
{
    // A time already past becomes now, so the clock never runs backwards.
    if (when < now_)
        when = now_;
    const EventId id = next_id_++;
    events_.emplace(std::make_pair(when, id), std::move(fn));
    when_.emplace(id, when);
    return id;
}

void ManualScheduler::cancel(EventId id)
{
    auto it = when_.find(id);
    if (it == when_.end())
        return;
    events_.erase({it->second, id});
    when_.erase(it);
}

bool ManualScheduler::run_next(Nanoseconds limit)
{
    if (events_.empty() || events_.begin()->first.first > limit)
        return false;
    auto first = events_.begin();
    now_ = first->first.first;
    // Taken out of both maps before it runs, so the callback may itself schedule or cancel.
    std::function<void()> fn = std::move(first->second);
    when_.erase(first->first.second);
    events_.erase(first);
    fn();
    return true;
}

void ManualScheduler::advance_to(Nanoseconds when)
{
    while (run_next(when)) {
    }
    if (when > now_)
        now_ = when;
}

bool ManualScheduler::run_all(size_t limit)
{
    for (size_t n = 0; n < limit; n++)
        if (!run_next(~Nanoseconds(0)))
            return true;
    return false;
}

} // namespace hwsim
