/*
 * Reads, writes, creates and deletes registry keys and values, and turns a device interface link
 * into the device's Enum key path and instance ID. The key and value routines go through a scoped
 * key object that borrows the caller's handle or opens the path itself, so an early return cannot
 * leak a handle. The two small readers share one fixed-size stack query, while the block reader
 * sizes its buffer from what the registry reports. The link routines touch no registry key; they
 * only build strings in the device extension, which RegFreeHwDevReg releases. The Zw registry
 * calls need PASSIVE_LEVEL.
 */
#include "registry.h"

#include "general.h"
#include "guids.h"

namespace {

// Longest counted string, in characters.
constexpr size_t COUNTED_STRING_MAX_CHARS = 0x7FFF;

// Points counted at the caller's text without copying it, so text must outlive every use of
// counted. Null text gives an empty name, which the registry takes as the key's default value.
NTSTATUS init_counted(UNICODE_STRING* counted, PCWSTR text)
{
    size_t chars = 0;
    if (text) {
        // The terminator must lie within the first 0x7FFF characters, so at most 0x7FFE are
        // counted: 65532 bytes, which still fits the USHORT length.
        NTSTATUS status = RtlStringCchLengthW(text, COUNTED_STRING_MAX_CHARS, &chars);
        if (!NT_SUCCESS(status))
            return status;
    }
    counted->Buffer = const_cast<PWSTR>(text);
    counted->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    counted->MaximumLength = counted->Length;
    return STATUS_SUCCESS;
}

// The key a routine works on: the caller's handle, or a key opened (or created)
// here from its path and closed when the routine returns.
class routine_key {
public:
    routine_key() = default;
    // A copy would close the same handle a second time.
    routine_key(const routine_key&) = delete;
    routine_key& operator=(const routine_key&) = delete;
    ~routine_key()
    {
        if (owned_)
            ZwClose(handle_);
    }

    NTSTATUS open(HANDLE given, PCWSTR path, bool create)
    {
        // A given handle wins over the path and stays the caller's to close, because owned_
        // remains false.
        if (given) {
            handle_ = given;
            return STATUS_SUCCESS;
        }
        if (!path)
            return STATUS_UNSUCCESSFUL;
        UNICODE_STRING name;
        NTSTATUS status = init_counted(&name, path);
        if (!NT_SUCCESS(status))
            return status;
        OBJECT_ATTRIBUTES attributes;
        // No root directory is passed, so path must be absolute. OBJ_KERNEL_HANDLE keeps the
        // handle out of reach of user mode, whichever process the caller happens to run in.
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        // Only the last component of the path can be created here; the keys above it must already
        // exist.
        if (create)
            status = ZwCreateKey(&handle_, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
        else
            status = ZwOpenKey(&handle_, KEY_ALL_ACCESS, &attributes);
        owned_ = NT_SUCCESS(status);
        if (!owned_)
            handle_ = nullptr;
        return status;
    }

    HANDLE handle() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
    bool owned_ = false;
};

// The fixed-size query buffer of the DWORD and string readers.
union query_buffer {
    // This member gives the bytes the alignment and header fields of the query result: 528 bytes
    // less the 12-byte header leave 516 for data.
    KEY_VALUE_PARTIAL_INFORMATION info;
    UCHAR bytes[REG_QUERY_BUFFER_SIZE];
};

NTSTATUS query_value(HANDLE key, PCWSTR value_name, KEY_VALUE_PARTIAL_INFORMATION* info, ULONG size, ULONG* needed)
{
    UNICODE_STRING name;
    NTSTATUS status = init_counted(&name, value_name);
    if (!NT_SUCCESS(status))
        return status;
    *needed = 0;
    return ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, size, needed);
}

// Reads one value through the fixed-size query buffer.
NTSTATUS query_small_value(HANDLE key, PCWSTR path, PCWSTR value_name, query_buffer* buffer)
{
    routine_key k;
    NTSTATUS status = k.open(key, path, false);
    if (!NT_SUCCESS(status))
        return status;
    ULONG needed;
    // A value too long for the buffer comes back as STATUS_BUFFER_OVERFLOW, which NT_SUCCESS
    // rejects, so the small readers never see cut data.
    status = query_value(k.handle(), value_name, &buffer->info, sizeof(*buffer), &needed);
    if (NT_SUCCESS(status) && buffer->info.DataLength > REG_QUERY_DATA_MAX)
        status = STATUS_UNSUCCESSFUL;
    return status;
}

} // namespace

NTSTATUS RegCreateKey(PCWSTR path)
{
    routine_key k;
    NTSTATUS status = k.open(nullptr, path, true);
    if (!NT_SUCCESS(status))
        TRACE("RegCreateKey: %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
    return status;
}

// FALSE covers every failure to open, a refused access as well as a missing key.
BOOLEAN RegKeyExists(PCWSTR path)
{
    routine_key k;
    return NT_SUCCESS(k.open(nullptr, path, false));
}

// A key that still has subkeys is not deleted. A handle passed in stays open, and the caller must
// still close it.
NTSTATUS RegDelKey(HANDLE key, PCWSTR path)
{
    routine_key k;
    NTSTATUS status = k.open(key, path, false);
    if (NT_SUCCESS(status))
        status = ZwDeleteKey(k.handle());
    if (!NT_SUCCESS(status))
        TRACE("RegDelKey: %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
    return status;
}

NTSTATUS RegSetKeyValue(HANDLE key, PCWSTR path, PCWSTR value_name, ULONG type, const void* data, ULONG size)
{
    routine_key k;
    // Creating applies only when no handle is given; a null value_name then writes the key's
    // default value.
    NTSTATUS status = k.open(key, path, true);
    UNICODE_STRING name;
    if (NT_SUCCESS(status))
        status = init_counted(&name, value_name);
    if (NT_SUCCESS(status))
        status = ZwSetValueKey(k.handle(), &name, 0, type, const_cast<PVOID>(data), size);
    if (!NT_SUCCESS(status))
        TRACE("RegSetKeyValue: %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
    return status;
}

NTSTATUS RegGetKeyValueDword(HANDLE key, PCWSTR path, PCWSTR value_name, PULONG destination)
{
    query_buffer buffer;
    NTSTATUS status = query_small_value(key, path, value_name, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    // The first four data bytes, whatever the value's type (an installer may
    // write a number as REG_BINARY); fewer would give bytes never stored.
    if (buffer.info.DataLength < sizeof(ULONG))
        return STATUS_OBJECT_TYPE_MISMATCH;
    // The only write to destination, which is why a default preset by the caller survives every
    // failure above.
    RtlCopyMemory(destination, buffer.info.Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS RegGetKeyValueWString(HANDLE key, PCWSTR path, PCWSTR value_name, PWCHAR* result)
{
    *result = nullptr;
    query_buffer buffer;
    NTSTATUS status = query_small_value(key, path, value_name, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    // REG_EXPAND_SZ text is returned as stored, with its %variables% unexpanded.
    if (buffer.info.Type != REG_SZ && buffer.info.Type != REG_EXPAND_SZ)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // The data as stored, then zero bytes up to and including a terminating
    // character, whether or not the data ends in one.
    ULONG size = (buffer.info.DataLength + 1) / sizeof(WCHAR) * sizeof(WCHAR) + sizeof(WCHAR);
    PWCHAR text = static_cast<PWCHAR>(alloc_pool(size, POOL_TAG_REGISTRY));
    if (!text)
        return STATUS_UNSUCCESSFUL;
    // Zeroing before the copy supplies the terminator. Five data bytes give a size of 8, so bytes
    // 5 to 7 stay zero; six give 8 as well, and an empty value gives 2, a lone terminator.
    RtlZeroMemory(text, size);
    RtlCopyMemory(text, buffer.info.Data, buffer.info.DataLength);
    *result = text;
    return STATUS_SUCCESS;
}

NTSTATUS RegGetKeyValueBlock(HANDLE key, PCWSTR path, PCWSTR value_name, PULONG length, PVOID* result)
{
    // *length is both input and output, so the demanded length must be saved before it is cleared
    // for the failure paths.
    const ULONG required = *length;
    *length = 0;
    *result = nullptr;
    routine_key k;
    NTSTATUS status = k.open(key, path, false);
    if (!NT_SUCCESS(status))
        return status;

    // First with a small buffer, then once more with the size the registry asks for.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        // Room for the 12-byte header and 4 data bytes, so a DWORD-sized value needs no second
        // query.
        UCHAR bytes[16];
    } small;
    KEY_VALUE_PARTIAL_INFORMATION* info = &small.info;
    ULONG size = sizeof(small);
    ULONG needed = 0;
    status = query_value(k.handle(), value_name, info, size, &needed);
    PVOID large = nullptr;
    // needed counts the header too: a 20-byte value reports 32, and the second query then gets 32
    // bytes. There is no third try, so a value that grows between the two queries makes the call
    // fail.
    if ((status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) && needed > size) {
        large = alloc_pool(needed, POOL_TAG_REGISTRY);
        if (!large)
            return STATUS_UNSUCCESSFUL;
        info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(large);
        size = needed;
        status = query_value(k.handle(), value_name, info, size, &needed);
    }

    const ULONG data_room = size - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    // With a required length, an empty value fails here too, since 0 differs from it; without one,
    // it succeeds with a null result.
    if (NT_SUCCESS(status) && (info->DataLength > data_room || (required && info->DataLength != required)))
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status) && info->DataLength) {
        // The data is copied out because info points at the stack buffer or at a block that starts
        // with the header; the caller needs a block it can free by the pointer it receives.
        PVOID data = alloc_pool(info->DataLength, POOL_TAG_REGISTRY);
        if (data) {
            RtlCopyMemory(data, info->Data, info->DataLength);
            *result = data;
            *length = info->DataLength;
        } else {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    // Every path after the larger allocation comes through here, failed queries included.
    if (large)
        ExFreePoolWithTag(large, POOL_TAG_REGISTRY);
    return status;
}

namespace {

constexpr WCHAR ENUM_KEY_PREFIX[] = NT_TEXT("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\");
constexpr WCHAR LINK_PREFIX[] = NT_TEXT("\\??\\");
constexpr ULONG LINK_BUFFER_SIZE = 1024;     // bytes; the link is cut at 1022
constexpr ULONG INSTANCE_ID_SEARCH_FROM = 6; // past the bus name, e.g. "pci\"

bool text_equal(PCWSTR a, PCWSTR b, size_t chars)
{
    // RtlCompareMemory returns the number of leading bytes that match, so equality means the full
    // byte count. Both texts must hold at least chars characters.
    return RtlCompareMemory(a, b, chars * sizeof(WCHAR)) == chars * sizeof(WCHAR);
}

// A fresh counted copy of n characters of text, followed by a zero character.
NTSTATUS counted_copy(UNICODE_STRING* out, PCWSTR prefix, size_t prefix_chars, PCWSTR text, size_t chars)
{
    // The total includes the terminator, so the limit of 0x7FFF characters keeps MaximumLength at
    // 65534 or less. *out is written only after the allocation succeeds, so a failure leaves it
    // unchanged.
    size_t total = prefix_chars + chars + 1;
    if (total > COUNTED_STRING_MAX_CHARS)
        return STATUS_UNSUCCESSFUL;
    PWCHAR buffer = static_cast<PWCHAR>(alloc_pool(total * sizeof(WCHAR), POOL_TAG_REGISTRY));
    if (!buffer)
        return STATUS_UNSUCCESSFUL;
    if (prefix_chars)
        RtlCopyMemory(buffer, prefix, prefix_chars * sizeof(WCHAR));
    RtlCopyMemory(buffer + prefix_chars, text, chars * sizeof(WCHAR));
    buffer[total - 1] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>((total - 1) * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(total * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Clearing the fields lets this run on a string never built, or run twice, without freeing
// anything again.
void free_counted(UNICODE_STRING* s)
{
    if (s->Buffer)
        ExFreePoolWithTag(s->Buffer, POOL_TAG_REGISTRY);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

// From "\??\PCI#VEN_...&DEV_...#4&1a2b3c4d&0&00E0#{interface guid}" to the
// instance path "pci\ven_...&dev_...\4&1a2b3c4d&0&00e0" and the instance ID
// "4&1a2b3c4d&0&00e0" (lower case: the registry compares case-insensitively).
// Only ASCII letters are lowered; device paths hold no others.
NTSTATUS derive_hw_dev_reg(fdo_pdx* pdx, PWCHAR link)
{
    const UNICODE_STRING& source = pdx->ifSymLinkName;
    if (!source.Buffer)
        return STATUS_UNSUCCESSFUL;
    ULONG bytes = source.Length < LINK_BUFFER_SIZE - sizeof(WCHAR) ? source.Length : LINK_BUFFER_SIZE - sizeof(WCHAR);
    // Copies whole characters only and at most 1022 bytes; the caller zeroed all 1024, so a
    // terminator remains to stop the loop below.
    RtlCopyMemory(link, source.Buffer, bytes & ~1u);
    for (PWCHAR c = link; *c; ++c) {
        if (*c == '#')
            *c = '\\';
        else if (*c >= 'A' && *c <= 'Z')
            *c = static_cast<WCHAR>(*c - 'A' + 'a');
    }

    const size_t prefix_chars = ARRAYSIZE(LINK_PREFIX) - 1;
    const size_t guid_chars = ARRAYSIZE(ORLUNE_INTERFACE_GUID_TEXT) - 1;
    size_t link_chars = 0;
    RtlStringCchLengthW(link, LINK_BUFFER_SIZE / sizeof(WCHAR), &link_chars);
    if (link_chars < prefix_chars || !text_equal(link, LINK_PREFIX, prefix_chars))
        return STATUS_UNSUCCESSFUL;
    size_t end = 0;
    // Each '#' is a backslash by now, so the GUID is looked for right after one. The comparison is
    // exact and the link already lowered, so the GUID text must hold no upper-case letters. A
    // match sets end to at least 4, the prefix length, which leaves 0 free to mean not found.
    for (size_t i = prefix_chars + 1; i + guid_chars <= link_chars; ++i) {
        if (link[i - 1] == '\\' && text_equal(link + i, ORLUNE_INTERFACE_GUID_TEXT, guid_chars)) {
            end = i - 1;
            break;
        }
    }
    if (!end)
        return STATUS_UNSUCCESSFUL;
    link[end] = 0;

    PCWSTR instance_path = link + prefix_chars;
    const size_t path_chars = end - prefix_chars;
    size_t id_start = 0;
    // Starting at index 6 skips the backslash of "pci\" at index 3, so the first one found ends
    // the device ID and the instance ID follows it. This holds for bus names of up to five
    // characters.
    for (size_t i = INSTANCE_ID_SEARCH_FROM; i < path_chars; ++i) {
        if (instance_path[i] == '\\') {
            id_start = i + 1;
            break;
        }
    }
    if (!id_start || id_start == path_chars)
        return STATUS_UNSUCCESSFUL;

    // Overwrites InstanceId without looking at an old buffer, so an earlier result must be
    // released with RegFreeHwDevReg first. If the second copy below fails, this string is left for
    // RegGetHwDevReg to free.
    NTSTATUS status = counted_copy(&pdx->InstanceId, nullptr, 0, instance_path + id_start, path_chars - id_start);
    if (!NT_SUCCESS(status))
        return status;
    // The instance ID's counted length includes its terminating zero.
    pdx->InstanceId.Length = pdx->InstanceId.MaximumLength;
    return counted_copy(&pdx->HwKeyPath, ENUM_KEY_PREFIX, ARRAYSIZE(ENUM_KEY_PREFIX) - 1, instance_path, path_chars);
}

} // namespace

NTSTATUS RegGetHwDevReg(fdo_pdx* pdx)
{
    // The working copy comes from pool, which keeps 1 KB off the small kernel stack.
    PWCHAR link = static_cast<PWCHAR>(alloc_pool(LINK_BUFFER_SIZE, POOL_TAG_REGISTRY));
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (link) {
        RtlZeroMemory(link, LINK_BUFFER_SIZE);
        status = derive_hw_dev_reg(pdx, link);
        ExFreePoolWithTag(link, POOL_TAG_REGISTRY);
    }
    if (!NT_SUCCESS(status)) {
        // Drops an InstanceId built before HwKeyPath failed, so the caller finds either both
        // strings or neither.
        RegFreeHwDevReg(pdx);
        ERR_RECORD(pdx);
        TRACE("RegGetHwDevReg: %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
    }
    return status;
}

void RegFreeHwDevReg(fdo_pdx* pdx)
{
    free_counted(&pdx->HwKeyPath);
    free_counted(&pdx->InstanceId);
}
