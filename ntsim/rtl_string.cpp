// Counted strings (UNICODE_STRING, ANSI_STRING), their conversions and RtlCompareMemory.
#include <nt/host/rtl.h>
#include <nt/common.h>

#include "core.h"

namespace {

// Strings the Rtl routines allocate for their callers carry this tag.
constexpr ULONG kStringTag = NT_TAG("Strg");
// The largest even byte count that still fits a USHORT after the two-byte terminator is added:
// 0xFFFC + 2 = 0xFFFE.
constexpr USHORT kMaxUnicodeBytes = 0xFFFC;
// With the one-byte terminator this reaches 0xFFFF, the USHORT limit.
constexpr USHORT kMaxAnsiBytes = 0xFFFE;

size_t wide_length(PCWSTR s)
{
    size_t n = 0;
    while (s[n] != 0)
        n++;
    return n;
}

// A counted string may go without a terminator, so one is written only when two bytes remain past
// Length. Length 6 with MaximumLength 8 sets Buffer[3]; with MaximumLength 7 nothing is written.
void terminate_if_room(PUNICODE_STRING s)
{
    if (s->Length + sizeof(WCHAR) <= s->MaximumLength)
        s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

// All or nothing: a source that does not fit leaves dest as it was. Room for a terminator is not
// required, so 4 bytes added to Length 4 fill MaximumLength 8 exactly.
NTSTATUS append(PUNICODE_STRING dest, const WCHAR* src, size_t bytes)
{
    if (dest->Length + bytes > dest->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    // memmove because the source may overlap dest, as when a string is appended to itself.
    memmove(reinterpret_cast<char*>(dest->Buffer) + dest->Length, src, bytes);
    dest->Length = static_cast<USHORT>(dest->Length + bytes);
    terminate_if_room(dest);
    return STATUS_SUCCESS;
}

void* allocate_string(size_t bytes)
{
    return ntsim::enter("Rtl string allocation").k.pool.allocate(bytes, kStringTag, false, true);
}

// A null buffer is skipped, so a string that was already freed and cleared can be passed again.
void free_string(const char* call, void* buffer)
{
    if (buffer != nullptr)
        ntsim::enter(call).k.pool.free(call, buffer, 0, false);
}

} // namespace

extern "C" {

// Counts the equal leading bytes and gives no ordering: "abcd" against "abxd" returns 2, and a
// full match returns Length.
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    const auto* a = static_cast<const unsigned char*>(Source1);
    const auto* b = static_cast<const unsigned char*>(Source2);
    SIZE_T n = 0;
    while (n < Length && a[n] == b[n])
        n++;
    return n;
}

// Points at the caller's characters without copying them, so they must outlive the string. A null
// source gives an empty string with MaximumLength 0.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    size_t bytes = SourceString ? wide_length(SourceString) * sizeof(WCHAR) : 0;
    // Without the cap the cast below would drop the high bits: 0x8000 characters are 0x10000
    // bytes, which would become Length 0.
    if (bytes > kMaxUnicodeBytes)
        bytes = kMaxUnicodeBytes;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(SourceString ? bytes + sizeof(WCHAR) : 0);
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString)
{
    size_t bytes = SourceString ? strlen(SourceString) : 0;
    if (bytes > kMaxAnsiBytes)
        bytes = kMaxAnsiBytes;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(SourceString ? bytes + 1 : 0);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

VOID NTAPI RtlInitString(PSTRING DestinationString, PCSZ SourceString) { RtlInitAnsiString(DestinationString, SourceString); }

// Truncates without telling the caller, who can only compare the two lengths afterwards.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    // Only Length is reset; the buffer and its capacity stay usable.
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length;
    // Rounding down to an even count avoids copying half a character: MaximumLength 7 takes 6
    // bytes and leaves no room for a terminator.
    if (bytes > DestinationString->MaximumLength)
        bytes = DestinationString->MaximumLength & ~1;
    memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    terminate_if_room(DestinationString);
}

NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    return Source ? append(Destination, Source, wide_length(Source) * sizeof(WCHAR)) : STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    return append(Destination, Source->Buffer, Source->Length);
}

WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR c)
{
    // ASCII and Latin-1 letters; the rest of Unicode is left as it is.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return static_cast<WCHAR>(c - 0x20);
    // The capital of this letter lies outside Latin-1; subtracting 0x20 would give 0xDF, a
    // different letter.
    if (c == 0xFF)
        return 0x178;
    return c;
}

// The first differing character decides, by numeric value and not by any locale. If one string is
// a prefix of the other, the shorter sorts first: "AB" against "ABC" returns -1.
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    const size_t n1 = String1->Length / sizeof(WCHAR);
    const size_t n2 = String2->Length / sizeof(WCHAR);
    for (size_t i = 0; i < n1 && i < n2; i++) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            // Folding upwards affects order as well as equality: '_' (0x5F) sorts after 'a', which
            // is compared as 0x41.
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b)
            return static_cast<LONG>(a) - static_cast<LONG>(b);
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // Upcasing maps one character to one character, so strings of different length cannot be equal
    // and need no scan.
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// Each WCHAR yields exactly one byte, and anything outside ASCII becomes '?'. The result is
// terminated on every path that copies.
NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString)
{
    const size_t chars = SourceString->Length / sizeof(WCHAR);
    if (chars + 1 > 0xFFFF)
        return STATUS_INVALID_PARAMETER_2;
    NTSTATUS status = STATUS_SUCCESS;
    size_t copy = chars;
    if (AllocateDestinationString) {
        DestinationString->Buffer = static_cast<PCHAR>(allocate_string(chars + 1));
        if (DestinationString->Buffer == nullptr)
            return STATUS_NO_MEMORY;
        DestinationString->MaximumLength = static_cast<USHORT>(chars + 1);
    } else if (chars >= DestinationString->MaximumLength) {
        // With no capacity there is no place even for the terminator, and the subtraction below
        // would wrap.
        if (DestinationString->MaximumLength == 0)
            return STATUS_BUFFER_OVERFLOW;
        status = STATUS_BUFFER_OVERFLOW;
        // One byte is kept for the terminator: 5 characters into MaximumLength 4 copy 3, and the
        // caller still gets STATUS_BUFFER_OVERFLOW.
        copy = DestinationString->MaximumLength - 1u;
    }
    for (size_t i = 0; i < copy; i++) {
        const WCHAR c = SourceString->Buffer[i];
        DestinationString->Buffer[i] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    DestinationString->Buffer[copy] = 0;
    DestinationString->Length = static_cast<USHORT>(copy);
    return status;
}

NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, const STRING* SourceString,
                                            BOOLEAN AllocateDestinationString)
{
    const size_t chars = SourceString->Length;
    // The terminator counts here even for a caller's buffer, so 32766 characters (65534 bytes) is
    // the longest source accepted.
    if ((chars + 1) * sizeof(WCHAR) > 0xFFFF)
        return STATUS_INVALID_PARAMETER_2;
    NTSTATUS status = STATUS_SUCCESS;
    size_t copy = chars;
    if (AllocateDestinationString) {
        DestinationString->Buffer = static_cast<PWSTR>(allocate_string((chars + 1) * sizeof(WCHAR)));
        if (DestinationString->Buffer == nullptr)
            return STATUS_NO_MEMORY;
        DestinationString->MaximumLength = static_cast<USHORT>((chars + 1) * sizeof(WCHAR));
    } else if (chars * sizeof(WCHAR) > DestinationString->MaximumLength) {
        status = STATUS_BUFFER_OVERFLOW;
        // Here the whole capacity goes to text, unlike in the ANSI direction: 5 characters into
        // MaximumLength 8 copy 4 and leave no terminator.
        copy = DestinationString->MaximumLength / sizeof(WCHAR);
    }
    // Going through unsigned char prevents sign extension where char is signed: byte 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (size_t i = 0; i < copy; i++)
        DestinationString->Buffer[i] = static_cast<unsigned char>(SourceString->Buffer[i]);
    DestinationString->Length = static_cast<USHORT>(copy * sizeof(WCHAR));
    terminate_if_room(DestinationString);
    return status;
}

// Meant for buffers from allocate_string, since the pointer goes back to the pool; a string set up
// by RtlInitAnsiString points at memory the pool did not supply.
VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    free_string("RtlFreeAnsiString", AnsiString->Buffer);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    free_string("RtlFreeUnicodeString", UnicodeString->Buffer);
    // Clearing the pointer makes a second call on the same string do nothing.
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0)
        Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    // Base 2 needs the most digits, 32 for a full ULONG.
    WCHAR digits[33];
    size_t n = 0;
    // Digits come out lowest first and are reversed below: 26 in base 16 gives 'A', then '1',
    // stored as "1A". Testing at the end lets zero produce one digit.
    do {
        digits[n++] = static_cast<WCHAR>("0123456789ABCDEF"[Value % Base]);
        Value /= Base;
    } while (Value != 0);
    // Checked before anything is written, so on failure String is unchanged.
    if (n * sizeof(WCHAR) > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < n; i++)
        String->Buffer[i] = digits[n - 1 - i];
    String->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    terminate_if_room(String);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    const WCHAR* p = String->Buffer;
    const WCHAR* end = p + String->Length / sizeof(WCHAR);
    while (p < end && *p <= u' ')
        p++;
    bool negative = false;
    if (p < end && (*p == u'+' || *p == u'-'))
        negative = *p++ == u'-';
    // A prefix is recognised only when the caller leaves the base open. "0x1F" with Base 0 gives
    // 31; with Base 16 the scan stops at 'x' and gives 0.
    if (Base == 0) {
        Base = 10;
        if (end - p >= 2 && p[0] == u'0') {
            const WCHAR kind = p[1];
            if (kind == u'x' || kind == u'X') Base = 16;
            else if (kind == u'o' || kind == u'O') Base = 8;
            else if (kind == u'b' || kind == u'B') Base = 2;
            if (Base != 10)
                p += 2;
        }
    }
    // Arithmetic wraps modulo 2^32 without an error, and "-1" yields 0xFFFFFFFF.
    ULONG result = 0;
    for (; p < end; p++) {
        const WCHAR c = RtlUpcaseUnicodeChar(*p);
        ULONG digit;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
        else break;
        // A digit too large for the base ends the number instead of failing: "129" in base 8 reads
        // "12" and gives 10. Text with no digits gives 0 and STATUS_SUCCESS.
        if (digit >= Base)
            break;
        result = result * Base + digit;
    }
    *Value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

} // extern "C"
