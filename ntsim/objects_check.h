// Checks that a pointer handed to a kernel routine is an initialised dispatcher
// object of the expected kind.
#pragma once

#include <initializer_list>

#include "core.h"

namespace ntsim {

inline bool check_object(const Call& c, const void* object, std::initializer_list<UCHAR> types, const char* what)
{
    const auto* h = static_cast<const DISPATCHER_HEADER*>(object);
    bool ok = h != nullptr && h->WaitListHead.Flink != nullptr;
    if (ok) {
        ok = false;
        for (UCHAR type : types)
            ok = ok || h->Type == type;
    }
    if (!ok)
        c.fail(hex(object) + " is not an initialised " + what);
    return ok;
}

} // namespace ntsim
