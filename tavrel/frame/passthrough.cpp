// Pass-through headers and the data buffer of direct pass-through.
#include "passthrough.h"

#include "driver_globals.h"
#include "kernel_helpers.h"
#include "trace.h"

namespace {

bool is_32bit_caller(PIRP irp)
{
#if defined(_WIN64)
    return IoIs32bitProcess(irp) != FALSE;
#else
    UNREFERENCED_PARAMETER(irp);
    return false;
#endif
}

// The 32-bit layout's buffer field is a 32-bit number in one header set and a 32-bit
// pointer in the other; both widen to the caller's address.
[[maybe_unused]] PVOID widen(ULONG32 address)
{
    return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address));
}
[[maybe_unused]] PVOID widen(PVOID address)
{
    return address;
}

} // namespace

ULONG tav_pt_header_size(PIRP irp)
{
#if defined(_WIN64)
    if (is_32bit_caller(irp)) {
        return sizeof(SCSI_PASS_THROUGH_DIRECT32);
    }
#else
    UNREFERENCED_PARAMETER(irp);
#endif
    return sizeof(SCSI_PASS_THROUGH_DIRECT);
}

BOOLEAN tav_read_pt_header(PIRP irp, tav_pt_header* header)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    if (buffer == NULL || stack->Parameters.DeviceIoControl.InputBufferLength < tav_pt_header_size(irp)) {
        return FALSE;
    }
#if defined(_WIN64)
    if (is_32bit_caller(irp)) {
        const auto* narrow = static_cast<const SCSI_PASS_THROUGH_DIRECT32*>(buffer);
        RtlCopyMemory(header->Cdb, narrow->Cdb, sizeof(header->Cdb));
        header->CdbLength = narrow->CdbLength;
        header->DataTransferLength = narrow->DataTransferLength;
        header->DataBuffer = widen(narrow->DataBuffer);
        return TRUE;
    }
#endif
    const auto* native = static_cast<const SCSI_PASS_THROUGH_DIRECT*>(buffer);
    RtlCopyMemory(header->Cdb, native->Cdb, sizeof(header->Cdb));
    header->CdbLength = native->CdbLength;
    header->DataTransferLength = native->DataTransferLength;
    header->DataBuffer = native->DataBuffer;
    return TRUE;
}

void tav_set_passthrough_lun(PIRP irp, UCHAR lun)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if ((code != IOCTL_SCSI_PASS_THROUGH && code != IOCTL_SCSI_PASS_THROUGH_DIRECT) ||
        irp->AssociatedIrp.SystemBuffer == NULL ||
        stack->Parameters.DeviceIoControl.InputBufferLength < tav_pt_header_size(irp)) {
        return;
    }
    static_assert(offsetof(SCSI_PASS_THROUGH, Lun) == 5 && offsetof(SCSI_PASS_THROUGH_DIRECT, Lun) == 5,
                  "Lun is byte 5 of both layouts");
    static_cast<PSCSI_PASS_THROUGH>(irp->AssociatedIrp.SystemBuffer)->Lun = lun;
}

bool tav_check_ge_cmd(PIRP irp)
{
    tav_pt_header header;
    if (!tav_read_pt_header(irp, &header)) {
        return false;
    }
    TAV_TRACE(TAV_DBG_IOCTL, "Cdb[0] = %#x\n", header.Cdb[0]);
    switch (header.Cdb[0]) {
    case 0xA2:
    case 0xB5:
    case 0xEC:
    case 0xED:
        return true;
    default:
        return false;
    }
}

NTSTATUS tav_prepare_for_scsi_passthrough_direct(PIRP irp)
{
    tav_pt_header header;
    if (!tav_read_pt_header(irp, &header)) {
        TAV_TRACE(TAV_DBG_ERROR,
                  "In tav_prepare_for_scsi_passthrough_direct, System buffer size is too small(<= "
                  "sizeof(SCSI_PASS_THROUGH_DIRECT)) \n");
        return STATUS_INVALID_PARAMETER;
    }
    TAV_TRACE(TAV_DBG_IOCTL, "In tav_prepare_for_scsi_passthrough_direct, DataBuffer is 0x%p \n", header.DataBuffer);
    if (header.Cdb[0] != 0) {
        TAV_TRACE(TAV_DBG_IOCTL, "The Scsi cmd is:\n");
    }
    if (header.DataTransferLength == 0) {
        return STATUS_SUCCESS;
    }
    // A data phase without a buffer is refused rather than run without data.
    if (header.DataBuffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PMDL mdl = IoAllocateMdl(header.DataBuffer, header.DataTransferLength, FALSE, FALSE, NULL);
    if (mdl == NULL) {
        TAV_TRACE(TAV_DBG_ERROR,
                  "In tav_prepare_for_scsi_passthrough_direct, IoAllocateMdl return null, so return STATUS_NO_MEMORY \n");
        return STATUS_NO_MEMORY;
    }
    HANDLE secure = NULL;
    NTSTATUS status = nt_probe_and_lock_user(mdl, irp->RequestorMode, IoWriteAccess, &secure);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_ERROR,
                  "In PrepareForScsiPassThroughDirect,After MmProbeAndLockPages, in STATUS_ACCESS_VIOLATION exception\n");
        IoFreeMdl(mdl);
        return STATUS_ACCESS_VIOLATION;
    }
    if (MmGetSystemAddressForMdlSafe(mdl, static_cast<MM_PAGE_PRIORITY>(NormalPagePriority | tav_mdl_priority_flags)) ==
        NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_prepare_for_scsi_passthrough_direct, MmGetSystemAddressForMdlSafe fail\n");
        nt_unlock_user(mdl, secure);
        IoFreeMdl(mdl);
        return STATUS_NO_MEMORY;
    }
    // The secured range stays secured until the pages are unlocked at completion; the
    // I/O manager unlocks and frees the request's MDL then.
    if (secure != NULL) {
        MmUnsecureVirtualMemory(secure);
    }
    irp->MdlAddress = mdl;
    return STATUS_SUCCESS;
}
