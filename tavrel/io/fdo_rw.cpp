// READ and WRITE sent to the function device itself: 512-byte sectors of LUN 0 as
// READ(10)/WRITE(10). A request whose offset or length is not whole sectors, or whose
// LBA or block count does not fit the 10-byte CDB, is refused rather than cut down.
#include "executors.h"

#include "core/scsi_layer.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

constexpr ULONG SECTOR = 512;

// Fills the READ(10)/WRITE(10) CDB; FALSE when the request does not fit it.
bool build_rw10(UCHAR (&cdb)[16], bool read, LONGLONG offset, ULONG length)
{
    if (offset < 0 || offset % SECTOR != 0 || length % SECTOR != 0)
        return false;
    const ULONGLONG lba = ULONGLONG(offset) / SECTOR;
    const ULONG count = length / SECTOR;
    if (lba > 0xFFFFFFFFull || count > 0xFFFF)
        return false;
    RtlZeroMemory(cdb, sizeof(cdb));
    cdb[0] = read ? SCSIOP_READ : SCSIOP_WRITE;
    scsi_put_be32(cdb + 2, ULONG(lba));
    cdb[7] = UCHAR(count >> 8);
    cdb[8] = UCHAR(count);
    return true;
}

} // namespace

void tav_process_rw_irp_pcie(fdx* fdx, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool read = stack->MajorFunction == IRP_MJ_READ;
    const LONGLONG offset = read ? stack->Parameters.Read.ByteOffset.QuadPart : stack->Parameters.Write.ByteOffset.QuadPart;
    ULONG length = read ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
    irp->IoStatus.Information = 0;
    UCHAR cdb[16];
    NTSTATUS status;
    PVOID buffer = irp->MdlAddress != nullptr ? tav_mdl_system_address(irp->MdlAddress) : nullptr;
    if (buffer == nullptr || length > MmGetMdlByteCount(irp->MdlAddress) || !build_rw10(cdb, read, offset, length)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        tr_pcie_xfer* x = &fdx->Xfer;
        x->CurrentDir = read ? TR_DIR_FROM_CARD : TR_DIR_TO_CARD;
        x->pMdl = irp->MdlAddress;
        fdx->Io.CurrentLun = 0;
        const ULONG requested = length;
        status = tav_pcie_scsiop(fdx, cdb, 12, buffer, &length, x->CurrentDir, tav_irp_privileged(irp));
        x->pMdl = nullptr;
        if (status == TAV_SCSIOP_HELD)
            status = STATUS_DEVICE_BUSY;
        irp->IoStatus.Information = status == STATUS_SUCCESS ? length : 0;
        TAV_TRACE(TAV_DBG_TRANSPORT,
                  "-><- tav_process_rw_irp_pcie(%s),lgBlk %u,blkNum %u,buf %p,bufLen %u return 0x%x\n",
                  read ? "Read" : "Write", ULONG(offset / SECTOR), requested / SECTOR, buffer, requested, status);
    }
    irp->IoStatus.Status = status;
    tav_set_current_irp(fdx, nullptr);
    tav_unlock_device(fdx);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}
