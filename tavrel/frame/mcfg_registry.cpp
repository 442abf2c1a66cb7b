// The registry path of the ECAM search: Windows keeps a copy of the ACPI root table
// (RSDT or XSDT) as the last value of the first key below ...\Hardware\ACPI\RSDT, found by
// descending through first subkeys. The copy is outside input: its own length is checked
// against the data, and the MCFG table it points at is checked before it is read.
#include "mcfg.h"

#include "pci_config.h"
#include "trace.h"

namespace {

// Turns the registry image into one allocation structure in three stages. GetMcfgEntryFromReg
// lengthens a key path one name at a time until EnumOneSubKey returns FALSE, then has
// EnumOneSubValue fetch the table bytes from the key it reached. ParseSdtTable walks the physical
// addresses in those bytes until tav_is_mcfg_table recognises one, and read_mcfg copies the
// structure out of that table. Pool blocks here are paged and share this tag, and a failure in the
// later stages makes the whole search return FALSE.
constexpr ULONG mcfg_tag = NT_TAG("MCFG");
constexpr ULONG path_chars = 1024; // 2048-byte key-path buffer
constexpr WCHAR rsdt_root[] = NT_TEXT("\\REGISTRY\\Machine\\Hardware\\ACPI\\RSDT");

// Assembles a little-endian value byte by byte, so p needs no alignment: 3C 00 00 00 gives 60.
ULONG read32(const UCHAR* p)
{
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}

// Copies bytes out of a mapping of physical memory, one register access each.
void copy_mapped(PUCHAR to, PUCHAR mapping, ULONG offset, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        to[i] = static_cast<UCHAR>(tav_mmio_read(mapping, offset + i, 1));
    }
}

ULONG wcs_length(PCWSTR text)
{
    ULONG n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

NTSTATUS open_key(PCWSTR path, PHANDLE key)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle keeps the key out of the current process's handle table; whoever opens it
    // must ZwClose it.
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL, NULL);
    return ZwOpenKey(key, KEY_READ, &attributes);
}

// The key's full information in a new paged block, or NULL.
PKEY_FULL_INFORMATION query_full(HANDLE key)
{
    ULONG needed = 0;
    // This call has no buffer and only learns the size, so its status is ignored and a size still
    // 0 means failure. If the key grows before the second query, that query fails and the result
    // is NULL.
    ZwQueryKey(key, KeyFullInformation, NULL, 0, &needed);
    if (needed == 0) {
        return NULL;
    }
    auto* info = static_cast<PKEY_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, needed, mcfg_tag));
    if (info != NULL && !NT_SUCCESS(ZwQueryKey(key, KeyFullInformation, info, needed, &needed))) {
        ExFreePoolWithTag(info, mcfg_tag);
        info = NULL;
    }
    return info;
}

} // namespace

// Copies the name of the key's first subkey into `name` (room for `name_chars` characters
// and a terminator).
BOOLEAN EnumOneSubKey(PCWSTR key_path, PWSTR name, ULONG name_chars)
{
    HANDLE key;
    if (!NT_SUCCESS(open_key(key_path, &key))) {
        return FALSE;
    }
    BOOLEAN found = FALSE;
    PKEY_FULL_INFORMATION full = query_full(key);
    if (full == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "Allocate pfi failed\n");
    } else if (full->SubKeys == 0) {
        TAV_TRACE(TAV_DBG_PCICFG, "There is not any sub key\n");
    } else {
        ULONG needed = 0;
        ZwEnumerateKey(key, 0, KeyBasicInformation, NULL, 0, &needed);
        auto* basic = needed == 0 ? NULL
                                  : static_cast<PKEY_BASIC_INFORMATION>(ExAllocatePoolWithTag(PagedPool, needed, mcfg_tag));
        if (basic == NULL) {
            TAV_TRACE(TAV_DBG_ERROR, "Allocate pbi failed\n");
        } else {
            // NameLength counts bytes and Name carries no terminator, hence the division and the
            // NUL added below. The comparison is strict: with name_chars 1023 the longest name
            // accepted has 1022 characters.
            if (NT_SUCCESS(ZwEnumerateKey(key, 0, KeyBasicInformation, basic, needed, &needed)) &&
                basic->NameLength / sizeof(WCHAR) < name_chars) {
                const ULONG chars = basic->NameLength / sizeof(WCHAR);
                RtlCopyMemory(name, basic->Name, chars * sizeof(WCHAR));
                name[chars] = 0;
                found = TRUE;
            }
            ExFreePoolWithTag(basic, mcfg_tag);
        }
    }
    if (full != NULL) {
        ExFreePoolWithTag(full, mcfg_tag);
    }
    ZwClose(key);
    return found;
}

// The data of the key's last value in a new paged block (*data, *length); the caller frees it.
BOOLEAN EnumOneSubValue(PCWSTR key_path, PUCHAR* data, PULONG length)
{
    *data = NULL;
    *length = 0;
    HANDLE key;
    if (!NT_SUCCESS(open_key(key_path, &key))) {
        return FALSE;
    }
    PKEY_FULL_INFORMATION full = query_full(key);
    if (full == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "Allocate pfi failed \n");
        ZwClose(key);
        return FALSE;
    }
    BOOLEAN ok = TRUE;
    // Walks the values in index order and lets each readable one replace the one before, which
    // leaves the last. A failed allocation ends the walk, while a value that cannot be read is
    // skipped and leaves the earlier data in place.
    for (ULONG index = 0; ok && index < full->Values; ++index) {
        ULONG needed = 0;
        ZwEnumerateValueKey(key, index, KeyValueFullInformation, NULL, 0, &needed);
        auto* value = needed == 0 ? NULL
                                  : static_cast<PKEY_VALUE_FULL_INFORMATION>(
                                        ExAllocatePoolWithTag(PagedPool, needed, mcfg_tag));
        if (value == NULL) {
            TAV_TRACE(TAV_DBG_ERROR, "Allocate pvfi failed \n");
            ok = FALSE;
            break;
        }
        // The offset is tested first so that the subtraction cannot wrap. With 100 bytes returned
        // and data at offset 40, a length up to 60 passes.
        if (NT_SUCCESS(ZwEnumerateValueKey(key, index, KeyValueFullInformation, value, needed, &needed)) &&
            value->DataOffset <= needed && value->DataLength <= needed - value->DataOffset) {
            if (*data != NULL) {
                ExFreePoolWithTag(*data, mcfg_tag);
                *data = NULL;
                *length = 0;
            }
            // An empty value still discards the data before it, so a key whose last readable value
            // is empty gives FALSE.
            if (value->DataLength != 0) {
                *data = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, value->DataLength, mcfg_tag));
                if (*data == NULL) {
                    ok = FALSE;
                } else {
                    RtlCopyMemory(*data, reinterpret_cast<PUCHAR>(value) + value->DataOffset, value->DataLength);
                    *length = value->DataLength;
                    TAV_TRACE(TAV_DBG_PCICFG, "DataLength is 0x%x\n", value->DataLength);
                }
            }
        }
        ExFreePoolWithTag(value, mcfg_tag);
    }
    ExFreePoolWithTag(full, mcfg_tag);
    ZwClose(key);
    // FALSE can come back with *data still set, from a value read before an allocation failed, so
    // the caller has to free a non-NULL block in either case.
    return ok && *data != NULL;
}

BOOLEAN ParseSdtTable(const UCHAR* image, ULONG length, PULONGLONG mcfg_address)
{
    if (image == NULL || length < ACPI_HEADER_LENGTH) {
        return FALSE;
    }
    ULONG entry_size;
    if (RtlCompareMemory(image, "XSDT", 4) == 4) {
        entry_size = 8;
    } else if (RtlCompareMemory(image, "RSDT", 4) == 4) {
        entry_size = 4;
    } else {
        return FALSE;
    }
    ULONG table_length = read32(image + 4);
    if (table_length > length) {
        table_length = length; // the copy holds fewer bytes than the table claims
    }
    // The first test keeps the subtraction from wrapping when the table claims fewer than 36
    // bytes. An XSDT of 52 bytes has entries at 36 and 44; at 52 nothing is left and the loop
    // ends. A partial entry at the end is ignored.
    for (ULONG offset = ACPI_HEADER_LENGTH; offset <= table_length && table_length - offset >= entry_size;
         offset += entry_size) {
        ULONGLONG address = read32(image + offset);
        if (entry_size == 8) {
            address |= static_cast<ULONGLONG>(read32(image + offset + 4)) << 32;
            TAV_TRACE(TAV_DBG_PCICFG, "Check physical address %#llx \n", address);
        } else {
            TAV_TRACE(TAV_DBG_PCICFG, "Check physical address %#x \n", static_cast<ULONG>(address));
        }
        if (tav_is_mcfg_table(address)) {
            *mcfg_address = address;
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN tav_is_mcfg_table(ULONGLONG physical_address)
{
    PUCHAR header = tav_map_io_space(physical_address, ACPI_HEADER_LENGTH);
    if (header == NULL) {
        return FALSE;
    }
    UCHAR signature[4];
    // The signature is copied out so that the mapping can be released before the comparison, on a
    // single path.
    copy_mapped(signature, header, 0, sizeof(signature));
    tav_unmap_io_space(header, ACPI_HEADER_LENGTH);
    return RtlCompareMemory(signature, "MCFG", 4) == 4;
}

namespace {

// Copies the allocation structure of the one-entry MCFG table at `address`.
BOOLEAN read_mcfg(ULONGLONG address, tav_mcfg_entry* entry)
{
    PUCHAR header = tav_map_io_space(address, ACPI_HEADER_LENGTH);
    if (header == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "NULL == pMcfgAddr\n");
        return FALSE;
    }
    UCHAR length[4];
    copy_mapped(length, header, 4, sizeof(length));
    tav_unmap_io_space(header, ACPI_HEADER_LENGTH);
    // Only a table with exactly one structure is accepted: 44 bytes before it plus 16 for the
    // structure make 60. The length is read through a header-sized mapping first, so the larger
    // mapping is made only once the size is known.
    if (read32(length) != MCFG_ONE_ENTRY_LENGTH) {
        return FALSE;
    }
    PUCHAR table = tav_map_io_space(address, MCFG_ONE_ENTRY_LENGTH);
    if (table == NULL) {
        return FALSE;
    }
    copy_mapped(reinterpret_cast<PUCHAR>(entry), table, MCFG_ENTRY_OFFSET, sizeof(*entry));
    tav_unmap_io_space(table, MCFG_ONE_ENTRY_LENGTH);
    return TRUE;
}

} // namespace

BOOLEAN GetMcfgEntryFromReg(tav_mcfg_entry* entry)
{
    auto* path = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, path_chars * sizeof(WCHAR), mcfg_tag));
    if (path == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "pKey = (PWCHAR)ExAllocatePoolWithTag() failed \n");
        return FALSE;
    }
    auto* name = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, path_chars * sizeof(WCHAR), mcfg_tag));
    if (name == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "pSubKey = (PWCHAR)ExAllocatePoolWithTag() failed \n");
        ExFreePoolWithTag(path, mcfg_tag);
        return FALSE;
    }
    RtlZeroMemory(path, path_chars * sizeof(WCHAR));
    RtlCopyMemory(path, rsdt_root, sizeof(rsdt_root));
    BOOLEAN fits = TRUE;
    for (;;) {
        RtlZeroMemory(name, path_chars * sizeof(WCHAR));
        // FALSE means either that there is no deeper key or that this one could not be read; both
        // end the descent, and the values are then taken from the path built so far.
        if (!EnumOneSubKey(path, name, path_chars - 1)) {
            break;
        }
        const ULONG used = wcs_length(path);
        const ULONG more = wcs_length(name);
        // Room is needed for the separator, the name and its NUL. With 1000 characters used, a
        // name of 22 fits exactly (1000 + 1 + 22 + 1 = 1024) and one of 23 is refused.
        if (more + 1 >= path_chars - used) {
            fits = FALSE;
            break;
        }
        path[used] = static_cast<WCHAR>('\\');
        RtlCopyMemory(path + used + 1, name, (more + 1) * sizeof(WCHAR));
    }
    BOOLEAN found = FALSE;
    PUCHAR image = NULL;
    ULONG image_length = 0;
    if (fits) {
        if (!EnumOneSubValue(path, &image, &image_length)) {
            TAV_TRACE(TAV_DBG_PCICFG, "EnumOneSubValue return %d, pMcfgSdtTabke 0x%x\n", 0,
                      static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(image)));
        } else {
            ULONGLONG address = 0;
            // The order matters: read_mcfg maps the address that ParseSdtTable stores only when it
            // succeeds.
            found = ParseSdtTable(image, image_length, &address) && read_mcfg(address, entry);
        }
    }
    // Tested by pointer and not by the result above, because a failed EnumOneSubValue may still
    // have handed over a block.
    if (image != NULL) {
        ExFreePoolWithTag(image, mcfg_tag);
    }
    ExFreePoolWithTag(name, mcfg_tag);
    ExFreePoolWithTag(path, mcfg_tag);
    return found;
}
