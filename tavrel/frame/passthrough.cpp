// The LUN and the commands run at once of a pass-through request, and the data buffer of
// direct pass-through.
#include "passthrough.h"

#include "../io/passthru_header.h"

#include "driver_globals.h"
#include "kernel_helpers.h"
#include "trace.h"

// Helpers for SCSI pass-through requests that read the caller's header through tav_read_spt_header
// and give up when it cannot be read. One overwrites the LUN in the system buffer, one classifies
// the command by its first CDB byte, and one turns the caller's data buffer into a locked and
// mapped MDL on the request. Only the LUN helper checks the control code itself; the direct
// preparation assumes the direct layout.
void tav_set_passthrough_lun(PIRP irp, UCHAR lun)
{
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    spt_header header;
    if ((code != IOCTL_SCSI_PASS_THROUGH && code != IOCTL_SCSI_PASS_THROUGH_DIRECT) ||
        !tav_read_spt_header(irp, code == IOCTL_SCSI_PASS_THROUGH_DIRECT, &header)) {
        return;
    }
    static_assert(offsetof(SCSI_PASS_THROUGH, Lun) == 5 && offsetof(SCSI_PASS_THROUGH_DIRECT, Lun) == 5 &&
                      offsetof(SCSI_PASS_THROUGH32, Lun) == 5 && offsetof(SCSI_PASS_THROUGH_DIRECT32, Lun) == 5,
                  "Lun is byte 5 of every layout");
    // The cast is valid for all four layouts because only byte 5 is touched.
    static_cast<PSCSI_PASS_THROUGH>(irp->AssociatedIrp.SystemBuffer)->Lun = lun;
}

bool tav_check_ge_cmd(PIRP irp)
{
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    spt_header header;
    // Any code other than the direct one is read with the buffered layout. An unreadable header
    // answers FALSE.
    if (!tav_read_spt_header(irp, code == IOCTL_SCSI_PASS_THROUGH_DIRECT, &header)) {
        return false;
    }
    TAV_TRACE(TAV_DBG_IOCTL, "Cdb[0] = %#x\n", header.cdb[0]);
    switch (header.cdb[0]) {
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
    spt_header header;
    if (!tav_read_spt_header(irp, true, &header)) {
        TAV_TRACE(TAV_DBG_ERROR,
                  "In tav_prepare_for_scsi_passthrough_direct, System buffer size is too small(<= "
                  "sizeof(SCSI_PASS_THROUGH_DIRECT)) \n");
        return STATUS_INVALID_PARAMETER;
    }
    TAV_TRACE(TAV_DBG_IOCTL, "In tav_prepare_for_scsi_passthrough_direct, DataBuffer is 0x%p \n", header.data_buffer);
    if (header.cdb[0] != 0) {
        TAV_TRACE(TAV_DBG_IOCTL, "The Scsi cmd is:\n");
    }
    if (header.data_length == 0) {
        return STATUS_SUCCESS;
    }
    // A data phase without a buffer is refused rather than run without data.
    if (header.data_buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The MDL is not attached to the request yet, so each failure below has to free it here.
    PMDL mdl = IoAllocateMdl(header.data_buffer, header.data_length, FALSE, FALSE, NULL);
    if (mdl == NULL) {
        TAV_TRACE(TAV_DBG_ERROR,
                  "In tav_prepare_for_scsi_passthrough_direct, IoAllocateMdl return null, so return STATUS_NO_MEMORY \n");
        return STATUS_NO_MEMORY;
    }
    HANDLE secure = NULL;
    // RequestorMode decides whether the address is checked as a user address. Write access is
    // requested whatever the direction of the transfer.
    NTSTATUS status = nt_probe_and_lock_user(mdl, irp->RequestorMode, IoWriteAccess, &secure);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_ERROR,
                  "In PrepareForScsiPassThroughDirect,After MmProbeAndLockPages, in STATUS_ACCESS_VIOLATION exception\n");
        IoFreeMdl(mdl);
        return STATUS_ACCESS_VIOLATION;
    }
    // Mapping now reports a shortage of system addresses while the request can still be refused.
    if (MmGetSystemAddressForMdlSafe(mdl, static_cast<MM_PAGE_PRIORITY>(NormalPagePriority | tav_mdl_priority_flags)) ==
        NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_prepare_for_scsi_passthrough_direct, MmGetSystemAddressForMdlSafe fail\n");
        // The pages must be unlocked before the MDL that describes them is freed.
        nt_unlock_user(mdl, secure);
        IoFreeMdl(mdl);
        return STATUS_NO_MEMORY;
    }
    // The secured range stays secured until the pages are unlocked at completion; the
    // I/O manager unlocks and frees the request's MDL then.
    if (secure != NULL) {
        MmUnsecureVirtualMemory(secure);
    }
    // Attached last, so a refused request never points at a freed MDL.
    irp->MdlAddress = mdl;
    return STATUS_SUCCESS;
}
