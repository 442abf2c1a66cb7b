/*
 * Gathers failure reasons in two duplicate-free lists and joins them into one line.
 */
#include "trace_reasons.h"

#include <algorithm>

namespace readersim {

namespace {

void add_once(std::vector<std::string>* list, const std::string& item)
{
    if (std::find(list->begin(), list->end(), item) == list->end())
        list->push_back(item);
}

} // namespace

// Each list drops repeats separately: one phrase from two places leaves sizes 1 and 2, so indexes
// don't pair.
void TraceReasons::add(const std::string& words, const std::string& place)
{
    add_once(&words_, words);
    add_once(&places_, place);
}

std::string TraceReasons::text() const
{
    std::string why;
    for (size_t i = 0; i < words_.size(); i++)
        why += (i == 0 ? "" : "; ") + words_[i];
    // Appended even when nothing was added; empty() tells that case apart.
    why += " (driver trace:";
    for (size_t i = 0; i < places_.size(); i++)
        why += (i == 0 ? " " : ", ") + places_[i];
    return why + ")";
}

} // namespace readersim
