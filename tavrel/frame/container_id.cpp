// Container identifiers of the children and the reader's own.
#include "container_id.h"

#include "../config/registry.h"
#include "driver_globals.h"
#include "trace.h"

namespace {

constexpr ULONG id_tag = NT_TAG("IQ12");
// 80 bytes, or 40 characters. A GUID text in braces takes 38 and its terminator one more, so it
// fits.
constexpr ULONG id_bytes = TAV_CONTAINER_ID_CHARS * sizeof(WCHAR);
constexpr NTSTATUS RPC_NT_UUID_LOCAL_ONLY_STATUS = static_cast<NTSTATUS>(0x40020056L);

// The reader's "ContainerID" value of its instance key into ReaderContainerId. The value
// is outside input: only a REG_SZ of at most 80 bytes is taken, and always terminated.
NTSTATUS read_reader_container_id(fdx* f)
{
    // Cleared first, so a failed read leaves an empty text and tav_update_fdo_container_id tries
    // again at its next call.
    RtlZeroMemory(f->ReaderContainerId, sizeof(f->ReaderContainerId));
    HANDLE key = tav_get_dev_key_handle(f->PhysicalDeviceObject); // the instance key holds it
    if (key == NULL) {
        TAV_TRACE(TAV_DBG_PNP, "tav_get_dev_key_handle fail \n");
        return STATUS_UNSUCCESSFUL;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, NT_TEXT("ContainerID"));
    UCHAR buffer[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + id_bytes];
    ULONG result = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result);
    const auto* value = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    // An overflow status is not a success status, so it is caught ahead of the general failure
    // branch and reported as a value that is too long.
    if (status == STATUS_BUFFER_OVERFLOW || (NT_SUCCESS(status) && value->DataLength > id_bytes)) {
        TAV_TRACE(TAV_DBG_PNP, "The containerid is too long(%i),greate than %i \n", static_cast<int>(result),
                  static_cast<int>(id_bytes));
        status = STATUS_UNSUCCESSFUL;
    } else if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_PNP, "Query value of ContainerID failed: 0x%x, resultLength is %#x \n",
                  static_cast<unsigned>(status), result);
    } else if (value->Type != REG_SZ) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        // The last character stays 0: the text is always terminated.
        const ULONG n = value->DataLength < id_bytes - sizeof(WCHAR) ? value->DataLength : id_bytes - sizeof(WCHAR);
        // At most 78 bytes are copied: a full 80-byte value loses its last character, while a
        // terminated GUID text of 39 characters fits exactly.
        RtlCopyMemory(f->ReaderContainerId, value->Data, n);
    }
    // Every outcome after the key was opened comes through here, so the handle is closed once.
    ZwClose(key);
    return status;
}

// Copies all 80 bytes whatever the text length, so the source must be a full-size array. The new
// block belongs to the receiver. Paged pool limits callers to APC_LEVEL or below.
NTSTATUS copy_out(const WCHAR* text, PWCHAR* id)
{
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, id_bytes, id_tag));
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, text, id_bytes);
    *id = copy;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS tav_update_fdo_container_id(fdx* fdx)
{
    // Any text already present counts, including one tav_query_container_id has formatted into the
    // same field.
    if (fdx->ReaderContainerId[0] != 0) {
        return STATUS_SUCCESS;
    }
    return read_reader_container_id(fdx);
}

// Success with *id still NULL means that no identifier is supplied. Only mode 1 passes a failure
// to obtain the identifier on to the caller; in every mode a failed allocation of the copy is
// returned.
NTSTATUS tav_query_container_id(pdx* pdx, PWCHAR* id)
{
    *id = NULL;
    fdx* f = static_cast<fdx*>(pdx->ParentFdo->DeviceExtension);
    const UCHAR mode = f->CurrentPara->container_id_mode;
    GUID guid;
    NTSTATUS status;
    if (mode == 1) {
        status = tav_update_fdo_container_id(f);
        return NT_SUCCESS(status) ? copy_out(f->ReaderContainerId, id) : status;
    }
    if (mode == 2) {
        status = ExUuidCreate(&guid);
        // One more try only; a second STATUS_RETRY is treated as a failure below.
        if (status == STATUS_RETRY) {
            status = ExUuidCreate(&guid);
        }
        TAV_TRACE(TAV_DBG_PNP, "container_id_mode = 2, ExUuidCreate return %#x \n", static_cast<unsigned>(status));
    } else if (mode == 3) {
        // The ten bytes not named are 0 and are hashed too. The same card type, LUN and PCI
        // location therefore give the same GUID each time, and a change of ShownCardType gives
        // another.
        UCHAR name[16] = {2, pdx->ShownCardType, pdx->LunNo, f->busNum, f->devNum, f->funcNum};
        status = tav_sha_create_guid(name, sizeof(name), &guid) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        TAV_TRACE(TAV_DBG_PNP, "container_id_mode = 3, tav_sha_create_guid return %#x \n", static_cast<unsigned>(status));
    } else {
        TAV_TRACE(TAV_DBG_PNP, "container_id_mode = %d, Using system assigned container ID\n", mode);
        return STATUS_SUCCESS;
    }
    // A GUID that could not be made does not fail the query: *id stays NULL.
    if (!NT_SUCCESS(status) && status != RPC_NT_UUID_LOCAL_ONLY_STATUS) {
        return STATUS_SUCCESS;
    }
    // The reader's field serves as the work buffer and is overwritten by each call in modes 2 and
    // 3; the caller gets a copy of its own.
    RtlZeroMemory(f->ReaderContainerId, sizeof(f->ReaderContainerId));
    RtlStringCchPrintfW(f->ReaderContainerId, TAV_CONTAINER_ID_CHARS,
                        NT_TEXT("{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}"), guid.Data1, guid.Data2,
                        guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                        guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return copy_out(f->ReaderContainerId, id);
}
