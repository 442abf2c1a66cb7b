/*
 * Matches armed faults against command frames and data blocks. Counting a frame yields its
 * occurrence number, which the lookups then compare with each fault's window, itself placed
 * relative to the count at arming. Disarming leaves the counts running.
 */
#include "faults.h"

namespace hwsim::cards {

void FaultPlan::add(const Fault& f)
{
    unsigned base = seen_[f.app][f.command & 63];
    unsigned occurrence = 0, moved = 0;
    if (f.phase == FaultPhase::Data && open_transfer_ && open_transfer_(f.command, f.app, &occurrence, &moved) &&
        occurrence == base && occurrence > 0 && moved <= f.block)
        base = occurrence - 1; // the open transfer counts as the first occurrence
    armed_.push_back({f, base});
}

void FaultPlan::clear()
{
    armed_.clear();
}

unsigned FaultPlan::count(uint8_t command, bool app)
{
    return ++seen_[app][command & 63];
}

// The first match in arming order wins. The pointer points into armed_, so a later add or clear
// can invalidate it.
const Fault* FaultPlan::find(uint8_t command, bool app, unsigned occurrence, FaultPhase phase, unsigned block) const
{
    for (const Armed& a : armed_) {
        const Fault& f = a.fault;
        if (f.command != command || f.app != app || f.phase != phase)
            continue;
        if (phase == FaultPhase::Data && f.block != block)
            continue;
        // With base 3, occurrence 2 and times 2, first is 5 and frames 5 and 6 are struck.
        const unsigned first = a.base + f.occurrence;
        if (occurrence < first || (f.times && occurrence >= first + f.times))
            continue;
        return &f;
    }
    return nullptr;
}

const Fault* FaultPlan::command_fault(uint8_t command, bool app, unsigned occurrence) const
{
    return find(command, app, occurrence, FaultPhase::Command, 0);
}

const Fault* FaultPlan::data_fault(uint8_t command, bool app, unsigned occurrence, unsigned block) const
{
    return find(command, app, occurrence, FaultPhase::Data, block);
}

} // namespace hwsim::cards
