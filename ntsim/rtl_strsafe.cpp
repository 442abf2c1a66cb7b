// The bounded ntstrsafe routines and the C run-time's _vsnprintf/_snprintf.
#include "format.h"

#include <nt/host/rtl.h>

namespace {

// A zero size must be refused before the helpers compute cch - 1, which would wrap to a huge
// count. When this fails, dest is not touched.
template <class C>
bool valid_buffer(C* dest, size_t cch)
{
    return dest != nullptr && cch != 0 && cch <= NTSTRSAFE_MAX_CCH;
}

// Sizes are in characters and include the terminator. The formatter gets one less, so a place for
// the terminator remains even when the output is cut.
template <class C>
NTSTATUS vprintf_cch(C* dest, size_t cch, const C* format, va_list args)
{
    if (!valid_buffer(dest, cch))
        return STATUS_INVALID_PARAMETER;
    if (format == nullptr) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    const size_t length = ntsim::format(dest, cch - 1, format, args);
    // The returned length can exceed the limit it was given, which is how truncation shows. With
    // cch 4, a length of 3 fits and 5 leaves three characters and a terminator.
    if (length > cch - 1) {
        dest[cch - 1] = 0;
        return STATUS_BUFFER_OVERFLOW;
    }
    dest[length] = 0;
    return STATUS_SUCCESS;
}

template <class C>
NTSTATUS copy_cch(C* dest, size_t cch, const C* src)
{
    if (!valid_buffer(dest, cch))
        return STATUS_INVALID_PARAMETER;
    // The buffer is valid at this point, so it is left as an empty string rather than with stale
    // content.
    if (src == nullptr) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t i = 0;
    for (; i < cch - 1 && src[i] != 0; i++)
        dest[i] = src[i];
    dest[i] = 0;
    // The loop stops at the end of src or at a full buffer, and the next source character tells
    // which. With cch 4, "abc" succeeds and "abcd" stores "abc" and overflows.
    return src[i] != 0 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The terminator must lie within max characters: "abc" passes with max 4 and fails with max 3. On
// failure the reported length is 0, and length itself may be null.
template <class C>
NTSTATUS length_cch(const C* s, size_t max, size_t* length)
{
    size_t n = 0;
    if (s != nullptr && max <= NTSTRSAFE_MAX_CCH)
        while (n < max && s[n] != 0)
            n++;
    const bool ok = s != nullptr && max <= NTSTRSAFE_MAX_CCH && n < max;
    if (length != nullptr)
        *length = ok ? n : 0;
    return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

template <class C>
NTSTATUS cat_cch(C* dest, size_t cch, const C* src)
{
    size_t used;
    // The existing text must be terminated inside the buffer, or there is no known place to
    // append.
    if (!valid_buffer(dest, cch) || !NT_SUCCESS(length_cch(dest, cch, &used)))
        return STATUS_INVALID_PARAMETER;
    // used is below cch here, so at least the terminator's place remains. A null src fails but
    // keeps the existing text, because only dest[used] is rewritten.
    return copy_cch(dest + used, cch - used, src);
}

} // namespace

extern "C" {

NTSTATUS NTAPI RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    return vprintf_cch(pszDest, cbDest, pszFormat, argList);
}

NTSTATUS NTAPI RtlStringCbVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    // The Cb routines take bytes, so the wide ones divide. An odd last byte is ignored, and cbDest
    // 1 becomes 0 characters, which is refused.
    return vprintf_cch(pszDest, cbDest / sizeof(WCHAR), pszFormat, argList);
}

NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const NTSTATUS status = vprintf_cch(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const NTSTATUS status = vprintf_cch(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const NTSTATUS status = vprintf_cch(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // The Cch size already counts characters and must not be divided.
    const NTSTATUS status = vprintf_cch(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS NTAPI RtlStringCbCopyA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc)
{
    return copy_cch(pszDest, cbDest, pszSrc);
}

NTSTATUS NTAPI RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    // Truncated copies still leave a terminated prefix in pszDest.
    return copy_cch(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

NTSTATUS NTAPI RtlStringCbCatA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc)
{
    return cat_cch(pszDest, cbDest, pszSrc);
}

NTSTATUS NTAPI RtlStringCbCatW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return cat_cch(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

NTSTATUS NTAPI RtlStringCchLengthA(NTSTRSAFE_PCSTR psz, size_t cchMax, size_t* pcchLength)
{
    return length_cch(psz, cchMax, pcchLength);
}

NTSTATUS NTAPI RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* pcchLength)
{
    return length_cch(psz, cchMax, pcchLength);
}

// Follows the C run-time contract, not the ntstrsafe one: the terminator is written only if there
// is room.
int _vsnprintf(char* buffer, size_t count, const char* format, va_list argptr)
{
    const size_t length = ntsim::format(buffer, count, format, argptr);
    if (length < count)
        buffer[length] = 0;
    // Output that exactly fills the buffer returns count without a terminator: "abcd" with count 4
    // returns 4, with count 3 returns -1. Lengths beyond int also give -1.
    return length <= count && length <= 0x7FFFFFFF ? static_cast<int>(length) : -1;
}

int _snprintf(char* buffer, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = _vsnprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

} // extern "C"
