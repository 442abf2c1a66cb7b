// Registry values: 32-bit numbers and text, read with their type and length checked.
#include "registry.h"

#include "frame/trace.h"

namespace {

// Value blocks of tav_get_reg_str: the first try, and a block regrown to the size the
// registry reported.
constexpr ULONG first_block_tag = NT_TAG("RG12");
constexpr ULONG regrown_block_tag = NT_TAG("SG12");
constexpr ULONG first_block_size = 512;

// The registry may report a new size while the value changes under us; a few regrowths
// are enough for any honest race.
constexpr int max_value_reads = 4;

// TitleIndex, Type and DataLength stand before Data and take 12 bytes, so a first block of 512
// bytes has room for 500 bytes of data. The size of the whole structure would not do here, as it
// also counts the Data placeholder and padding.
constexpr ULONG partial_header = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);

// A refused path becomes STATUS_OBJECT_NAME_INVALID, which get_reg_dword does not mistake for a
// missing key: it reports FALSE rather than accepting the preset.
NTSTATUS open_path(PCWSTR key_path, ACCESS_MASK access, BOOLEAN create, PHANDLE key)
{
    UNICODE_STRING path;
    if (!tav_reg_path_string(key_path, &path)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return tav_reg_open_key(NULL, &path, access, create, key);
}

} // namespace

// Queries into a block of guessed size and, when that is too small, retries with the size the
// registry reported. A value of 1000 bytes overflows the 512-byte block, reports 1012 and fits on
// the second read. On failure no block is left allocated and *block is not written, though *tag
// may be.
NTSTATUS tav_reg_query_value_block(HANDLE key, PCWSTR value_name, PKEY_VALUE_PARTIAL_INFORMATION* block, PULONG tag)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value_name);
    ULONG size = first_block_size;
    *tag = first_block_tag;
    for (int read = 0; read < max_value_reads; ++read) {
        auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, *tag));
        if (info == NULL) {
            if (read == 0) {
                TAV_TRACE(TAV_DBG_ERROR, "Can't allocate for PKEY_VALUE_PARTIAL_INFORMATION\n");
            } else {
                TAV_TRACE(TAV_DBG_ERROR, "Can't reallocate for PKEY_VALUE_PARTIAL_INFORMATION\n");
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ULONG needed = 0;
        const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, size, &needed);
        // The subtraction cannot wrap, since size starts at 512 and only grows. The test lets
        // callers walk DataLength bytes without checking the block's size again.
        if (NT_SUCCESS(status) && info->DataLength <= size - partial_header) {
            *block = info;
            return STATUS_SUCCESS;
        }
        // The block must go before the tag changes below, because it has to be freed with the tag
        // it was allocated with.
        ExFreePoolWithTag(info, *tag);
        if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) {
            // A query that succeeded but gave an inconsistent DataLength must not be returned as
            // success, as no block goes with it.
            return NT_SUCCESS(status) ? STATUS_INVALID_BUFFER_SIZE : status;
        }
        if (needed <= size) {
            return STATUS_INVALID_BUFFER_SIZE; // a size report that would not make progress
        }
        size = needed;
        *tag = regrown_block_tag;
    }
    return STATUS_INVALID_BUFFER_SIZE;
}

NTSTATUS tav_reg_query_dword(HANDLE key, PCWSTR value_name, PULONG value)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value_name);
    // Room for exactly one 32-bit value: anything longer overflows and is refused.
    union {
        // The union gives the byte array the alignment of the structure. Its 16 bytes are the
        // 12-byte header and one ULONG.
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[partial_header + sizeof(ULONG)];
    } block;
    ULONG needed = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, &block, sizeof(block.bytes), &needed);
    // Kept apart from the mismatch below because get_reg_dword accepts a missing value as "use the
    // preset" but reports a malformed one as a failure.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return status;
    }
    // Longer data shows up as an overflow, while shorter data, such as a REG_DWORD of 2 bytes, is
    // read successfully and is caught by the DataLength test.
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL ||
        (NT_SUCCESS(status) && (block.info.Type != REG_DWORD || block.info.DataLength != sizeof(ULONG)))) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlCopyMemory(value, block.info.Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

namespace {

BOOLEAN get_reg_dword(PCWSTR key_path, PCWSTR value_name, PULONG value)
{
    HANDLE key;
    NTSTATUS status = open_path(key_path, KEY_READ, FALSE, &key);
    // The first status means that the last key of the path is missing, the second that one of its
    // parents is.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
        return TRUE; // no key: the preset stands
    }
    if (NT_SUCCESS(status)) {
        // The query writes *value on success only, so the caller's preset survives each failure
        // without being saved here.
        status = tav_reg_query_dword(key, value_name, value);
        ZwClose(key);
        if (NT_SUCCESS(status) || status == STATUS_OBJECT_NAME_NOT_FOUND) {
            return TRUE;
        }
    }
    TAV_TRACE(TAV_DBG_ERROR, "reading %ws failed (0x%x), the default stays\n", value_name, status);
    return FALSE;
}

BOOLEAN set_reg_dword(PCWSTR key_path, PCWSTR value_name, ULONG value)
{
    HANDLE key;
    if (!NT_SUCCESS(open_path(key_path, KEY_ALL_ACCESS, TRUE, &key))) {
        return FALSE;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value_name);
    const NTSTATUS status = ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value));
    // The flush result is not looked at; the return value tells whether the value was set, not
    // whether it has reached the disk.
    ZwFlushKey(key);
    ZwClose(key);
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

BOOLEAN get_reg_str(PCWSTR key_path, PCWSTR value_name, PWSTR buffer, ULONG buffer_chars)
{
    if (buffer == NULL || buffer_chars == 0) {
        return FALSE;
    }
    // Clearing before the key is opened makes the later failures leave an empty string, and it
    // supplies the terminator for the copy below.
    RtlZeroMemory(buffer, static_cast<SIZE_T>(buffer_chars) * sizeof(WCHAR));
    HANDLE key;
    if (!NT_SUCCESS(open_path(key_path, KEY_READ, FALSE, &key))) {
        TAV_TRACE(TAV_DBG_ERROR, "Can't open registry\n");
        return FALSE;
    }
    PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
    ULONG tag = 0;
    const NTSTATUS status = tav_reg_query_value_block(key, value_name, &info, &tag);
    // The key can be closed already, because the block holds its own copy of the data.
    ZwClose(key);
    if (!NT_SUCCESS(status)) {
        return FALSE;
    }
    BOOLEAN copied = FALSE;
    if (info->Type == REG_SZ || info->Type == REG_EXPAND_SZ) {
        // The text ends at its first NUL or with the data; it must fit with a terminator.
        const WCHAR* text = reinterpret_cast<const WCHAR*>(info->Data);
        // Stored text need not be terminated, so this count bounds the scan. The division drops an
        // odd last byte: 5 bytes count as 2 characters.
        const ULONG stored = info->DataLength / sizeof(WCHAR);
        ULONG length = 0;
        while (length < stored && text[length] != 0) {
            ++length;
        }
        // The comparison is strict to leave room for the terminator: a buffer of 8 characters
        // takes a text of at most 7.
        if (length < buffer_chars) {
            RtlCopyMemory(buffer, text, static_cast<SIZE_T>(length) * sizeof(WCHAR));
            copied = TRUE;
        } else {
            TAV_TRACE(TAV_DBG_ERROR, "text of %ws longer than %u characters refused\n", value_name, buffer_chars - 1);
        }
    }
    // The tag has to be the one the query returned, since it differs between a first and a regrown
    // block.
    ExFreePoolWithTag(info, tag);
    return copied;
}

BOOLEAN set_reg_str(PCWSTR key_path, PCWSTR value_name, PCWSTR text)
{
    if (text == NULL) {
        return FALSE;
    }
    HANDLE key;
    // Goes through tav_create_reg_key so that missing parents are created as well, whereas
    // set_reg_dword creates just the last key.
    if (!tav_create_reg_key(&key, key_path)) {
        TAV_TRACE(TAV_DBG_ERROR, "Can't create registry key\n");
        return FALSE;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value_name);
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, text);
    const NTSTATUS status =
        ZwSetValueKey(key, &name, 0, REG_SZ, value.Buffer, static_cast<ULONG>(value.Length) + sizeof(WCHAR));
    ZwClose(key);
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

// Runs `body` between the entry and exit lines of the routine `name`.
template <typename Body>
BOOLEAN traced(PCSTR name, Body body)
{
    TAV_TRACE_ENTRY_SILENT(name);
    const BOOLEAN ret = body();
    TAV_TRACE_EXIT_SILENT(name, ret);
    return ret;
}

} // namespace

BOOLEAN tav_get_reg_dword(PCWSTR key_path, PCWSTR value_name, PULONG value)
{
    // __func__ is evaluated outside the lambda, so the trace shows the public routine's name;
    // inside the lambda it would name the call operator.
    return traced(__func__, [&] { return get_reg_dword(key_path, value_name, value); });
}

BOOLEAN tav_set_reg_dword(PCWSTR key_path, PCWSTR value_name, ULONG value)
{
    return traced(__func__, [&] { return set_reg_dword(key_path, value_name, value); });
}

BOOLEAN tav_get_reg_str(PCWSTR key_path, PCWSTR value_name, PWSTR buffer, ULONG buffer_chars)
{
    return traced(__func__, [&] { return get_reg_str(key_path, value_name, buffer, buffer_chars); });
}

BOOLEAN tav_set_reg_str(PCWSTR key_path, PCWSTR value_name, PCWSTR text)
{
    return traced(__func__, [&] { return set_reg_str(key_path, value_name, text); });
}
