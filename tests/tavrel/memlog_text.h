// The driver's memory log as text, oldest first, as the dump code copies it out.
#pragma once

#include <string>

#include "tavrel/frame/memlog.h"
#include "tavrel/frame/trace.h"

inline std::string memlog_text()
{
    std::string text(MEMLOG_SIZE, '\0');
    ULONG length = static_cast<ULONG>(tav_memlog->used);
    tav_memlog_copy(text.data(), &length);
    text.resize(length);
    return text;
}

// The trace masks are driver-wide: a test that turns the log on puts them back with this.
class MaskScope {
public:
    MaskScope() : dbg_(dbg), dbgmem_(dbgmem) {}
    ~MaskScope()
    {
        dbg = dbg_;
        dbgmem = dbgmem_;
    }
    MaskScope(const MaskScope&) = delete;
    MaskScope& operator=(const MaskScope&) = delete;

private:
    ULONG dbg_, dbgmem_;
};
