// The newest message of the driver's trace ring, for tests that check what a
// routine traced.
#pragma once

#include <string>

#include <orlune/frame/trace.h>

inline std::string newest_trace()
{
    PCSTR slot = TraceRing.slot[(TraceRing.position + TRACE_SLOT_COUNT - 1) % TRACE_SLOT_COUNT];
    return slot ? slot : "";
}

// Whether any message in the trace ring holds `text`.
inline bool trace_holds(const std::string& text)
{
    for (PCSTR slot : TraceRing.slot)
        if (slot && std::string(slot).find(text) != std::string::npos)
            return true;
    return false;
}
