// Windows side of nt_get_firmware_table: the system's firmware-table query
// (ZwQuerySystemInformation with SystemFirmwareTableInformation, action "get").
#include <nt/kernel.h>

namespace {

// The information class of the firmware-table query; the DDK headers lack it and the routine.
constexpr ULONG SystemFirmwareTableInformation = 76;

constexpr ULONG firmware_table_tag = NT_TAG("ntFT");

} // namespace

extern "C" NTSYSAPI NTSTATUS NTAPI ZwQuerySystemInformation(ULONG SystemInformationClass, PVOID SystemInformation,
                                                            ULONG SystemInformationLength, PULONG ReturnLength);

NTSTATUS nt_get_firmware_table(ULONG provider, ULONG table_id, PVOID buffer, ULONG length, PULONG returned)
{
    *returned = 0;
    if (buffer == NULL) {
        length = 0;
    }
    const ULONG header = FIELD_OFFSET(SYSTEM_FIRMWARE_TABLE_INFORMATION, TableBuffer);
    if (length > MAXULONG - header) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG size = header + length;
    auto* info = static_cast<PSYSTEM_FIRMWARE_TABLE_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, firmware_table_tag));
    if (info == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(info, size);
    info->ProviderSignature = provider;
    info->Action = SystemFirmwareTable_Get;
    info->TableID = table_id;
    info->TableBufferLength = length;

    ULONG info_length = 0;
    NTSTATUS status = ZwQuerySystemInformation(SystemFirmwareTableInformation, info, size, &info_length);
    if (NT_SUCCESS(status)) {
        // The system reports the table's length in TableBufferLength; never copy more than fits.
        if (info->TableBufferLength > length) {
            *returned = info->TableBufferLength;
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlCopyMemory(buffer, info->TableBuffer, info->TableBufferLength);
            *returned = info->TableBufferLength;
        }
    } else if (status == STATUS_BUFFER_TOO_SMALL) {
        *returned = info->TableBufferLength;
    }
    ExFreePoolWithTag(info, firmware_table_tag);
    return status;
}
