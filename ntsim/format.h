// The Windows kernel's printf dialect (see nt/host/rtl.h for the conversions).
#pragma once

#include <cstdarg>
#include <cstddef>

#include <nt/host/types.h>

namespace ntsim {

// Formats into out[0, capacity) without a terminator and returns the length of
// the whole output, which is more than capacity when it was cut short.
size_t format(char* out, size_t capacity, const char* fmt, va_list args);
size_t format(WCHAR* out, size_t capacity, const WCHAR* fmt, va_list args);

} // namespace ntsim
