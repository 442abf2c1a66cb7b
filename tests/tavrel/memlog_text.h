// The driver's memory log as text, oldest first, as the dump code copies it out.
#pragma once

#include <string>

#include "tavrel/frame/memlog.h"

inline std::string memlog_text()
{
    std::string text(MEMLOG_SIZE, '\0');
    ULONG length = static_cast<ULONG>(tav_memlog->used);
    tav_memlog_copy(text.data(), &length);
    text.resize(length);
    return text;
}
