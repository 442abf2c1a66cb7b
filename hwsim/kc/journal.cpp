/*
 * Keeps the newest kKept entries in ring_ under running numbers: entry i sits in slot i % kKept,
 * and asking for one already overwritten or not yet added throws.
 */
#include "journal.h"

#include <stdexcept>
#include <string>

namespace hwsim::kc {

void Journal::add(Nanoseconds t, Access a, uint32_t addr, uint32_t value)
{
    const JournalEntry e{t, a, addr, value};
    if (ring_.size() < kKept)
        ring_.push_back(e);
    else
        ring_[added_ % kKept] = e;
    added_++;
}

const JournalEntry& Journal::Entries::operator[](size_t i) const
{
    if (i < first() || i >= size())
        throw std::out_of_range("journal entry " + std::to_string(i) + " is not kept (entries " +
                                std::to_string(first()) + " to " + std::to_string(size()) + ")");
    return j_.ring_[i % kKept];
}

} // namespace hwsim::kc
