// Execution of one SRB request of a child disk: the SRB's data range inside the request's
// MDL, the command through the core, and the result back into the SRB (data length, SRB
// status, SCSI status and autosense).
#include "executors.h"

#include "config/device_parameters.h"
#include "core/cr.h"
#include "core/scsi_layer.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/power.h"
#include "frame/trace.h"

namespace {

// Carries a child disk's SRB through the core and writes the outcome back in the form the class
// driver expects. tav_srb_irp_run first has the data range checked and mapped, then runs the
// command, and map_result fills in the SRB and picks the request's status. tav_srb_irp_fail takes
// the same path from the result onward for requests that never run. Neither completes the request:
// the caller does that, after it has given up the I/O token where it holds it.
constexpr UCHAR SRB_STATUS_ERROR_WITH_SENSE = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;

// The SRB's data range must lie inside the request's MDL.
NTSTATUS check_srb_data_range(PIRP irp, PSCSI_REQUEST_BLOCK srb)
{
    const ULONG_PTR v = ULONG_PTR(MmGetMdlVirtualAddress(irp->MdlAddress));
    const ULONG n = MmGetMdlByteCount(irp->MdlAddress);
    const ULONG_PTR at = ULONG_PTR(srb->DataBuffer);
    // The order matters, since the values are unsigned: each subtraction is made only once it
    // cannot wrap. For an MDL at 0x1000 with 0x2000 bytes and a DataBuffer of 0x2800, the offset
    // is 0x1800 and 0x800 bytes remain, so a transfer of 0x1000 is refused.
    if (at < v) {
        TAV_TRACE(TAV_DBG_ERROR, "In %s,Srb->DataBuffer < MmGetMdlVirtualAddress(Irp->MdlAddress), fail the irp\n",
                  __func__);
    } else if (at - v >= n) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_pcie_process_internal_dev_ctl_irp, illegal data buf 0, fail the irp\n");
    } else if (srb->DataTransferLength > n - (at - v)) {
        TAV_TRACE(TAV_DBG_ERROR, "In ProcessInternalDevCtlIrpOnPcies, illegal data buf 1,fail the irp\n");
    } else {
        return STATUS_SUCCESS;
    }
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return STATUS_INVALID_PARAMETER;
}

} // namespace

// Gives the command's length, its system address and an MDL that covers exactly its data. The MDL
// is either the request's own or a partial one that the caller must free, which it tells by
// comparing it with irp->MdlAddress.
NTSTATUS tav_pcie_process_internal_dev_ctl_pre(PIRP irp, PSCSI_REQUEST_BLOCK srb, PULONG length, PVOID* buffer, PMDL* mdl)
{
    *length = 0;
    *buffer = nullptr;
    *mdl = nullptr;
    // A request without data succeeds with length 0 and null pointers, so callers must allow for a
    // null MDL.
    if ((srb->SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)) == 0 || srb->DataTransferLength == 0)
        return STATUS_SUCCESS;
    if (irp->MdlAddress == nullptr) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return STATUS_INVALID_PARAMETER;
    }
    *length = srb->DataTransferLength;
    // In the usual case the data begin where the MDL begins, and the request's own MDL can be used
    // as it is.
    if (srb->DataBuffer == MmGetMdlVirtualAddress(irp->MdlAddress) &&
        srb->DataTransferLength <= MmGetMdlByteCount(irp->MdlAddress)) {
        *buffer = tav_mdl_system_address(irp->MdlAddress);
        *mdl = irp->MdlAddress;
        return *buffer != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = check_srb_data_range(irp, srb);
    if (!NT_SUCCESS(status))
        return status;
    // Class drivers may split one large transfer into several SRBs over one MDL; the data then
    // start inside it and need an MDL of their own.
    PMDL partial = IoAllocateMdl(srb->DataBuffer, srb->DataTransferLength, FALSE, FALSE, nullptr);
    if (partial == nullptr)
        return STATUS_NO_MEMORY;
    // The partial MDL describes pages the request's MDL keeps locked, so it must be freed before
    // the request completes.
    IoBuildPartialMdl(irp->MdlAddress, partial, srb->DataBuffer, srb->DataTransferLength);
    *buffer = tav_mdl_system_address(partial);
    if (*buffer == nullptr) {
        // The caller gets no MDL on failure, so the partial one is freed here.
        IoFreeMdl(partial);
        return STATUS_UNSUCCESSFUL;
    }
    TAV_TRACE(TAV_DBG_TRANSPORT, "Src mdl vaddr 0x%p, Srb->DataBuffer 0x%p,Srb->DataTransferLength %i\n",
              MmGetMdlVirtualAddress(irp->MdlAddress), srb->DataBuffer, srb->DataTransferLength);
    *mdl = partial;
    return STATUS_SUCCESS;
}

namespace {

// If both direction flags are set, the request counts as a read.
UCHAR srb_direction(const SCSI_REQUEST_BLOCK* srb)
{
    if (srb->SrbFlags & SRB_FLAGS_DATA_IN)
        return TR_DIR_FROM_CARD;
    return (srb->SrbFlags & SRB_FLAGS_DATA_OUT) ? TR_DIR_TO_CARD : TR_DIR_NONE;
}

} // namespace

// Puts the LUN's sense data into the SRB and marks it as a check condition. FALSE means that the
// SRB was left alone and the caller must set a status itself.
bool tav_srb_autosense(fdx* fdx, PSCSI_REQUEST_BLOCK srb)
{
    // REQUEST SENSE is left out because it fetches the sense data as its own reply.
    if ((srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE) != 0 || srb->Cdb[0] == SCSIOP_REQUEST_SENSE ||
        srb->SenseInfoBuffer == nullptr)
        return false;
    const UCHAR* sense = fdx->cr != nullptr ? scsi_lun_sense(fdx->cr, srb->Lun) : nullptr;
    // The smaller size wins: the caller's buffer is not overrun, and no more than SCSI_SENSE_LEN
    // bytes are read from the core.
    const ULONG n = srb->SenseInfoBufferLength < SCSI_SENSE_LEN ? srb->SenseInfoBufferLength : SCSI_SENSE_LEN;
    if (sense != nullptr)
        RtlCopyMemory(srb->SenseInfoBuffer, sense, n);
    else
        RtlZeroMemory(srb->SenseInfoBuffer, n);
    // Sense key 6 with additional code 0x28 is the unit attention for a medium that may have
    // changed; it is only traced here.
    if (sense != nullptr && (sense[2] & 0x0F) == 6 && sense[12] == 0x28)
        TAV_TRACE(TAV_DBG_INTCTRL, "Media changed found for scsi %s\n", tav_scsi_opcode_name(srb->Cdb[0]));
    // The length field now tells the class driver how many sense bytes were written.
    srb->SenseInfoBufferLength = UCHAR(n);
    srb->SrbStatus = SRB_STATUS_ERROR_WITH_SENSE;
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    return true;
}

namespace {

// The result of the command into the SRB; the request's status.
NTSTATUS map_result(fdx* fdx, PIRP irp, PSCSI_REQUEST_BLOCK srb, NTSTATUS result, ULONG length)
{
    if (result == STATUS_IO_DEVICE_ERROR) {
        srb->DataTransferLength = 0;
        if (tav_srb_autosense(fdx, srb)) {
            irp->IoStatus.Information = 0;
            // With autosense the request itself succeeds; the failure is carried by the SRB status
            // and the sense data.
            return STATUS_SUCCESS;
        }
        srb->SrbStatus = SRB_STATUS_ERROR;
        return STATUS_UNSUCCESSFUL;
    }
    if (result == TAV_SCSIOP_HELD) {
        // Nothing ran: the class driver retries a busy request.
        srb->SrbStatus = SRB_STATUS_BUSY;
        srb->DataTransferLength = 0;
        return STATUS_DEVICE_BUSY;
    }
    TAV_TRACE(TAV_DBG_INTCTRL, "Transfer success BytesToTransfer is %#x \n", length);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = SCSISTAT_GOOD;
    srb->DataTransferLength = length;
    irp->IoStatus.Information = length;
    // The low two bits of byte 4 are LoEj and Start. The value 2 is an eject, while 1 (start) and
    // 3 (load) are not. The two LUN tests keep the index inside CardEjected.
    if (fdx->CurrentPara->mac && srb->Cdb[0] == SCSIOP_START_STOP_UNIT && (srb->Cdb[4] & 0x3) == 2 &&
        srb->Lun < fdx->LunCount && srb->Lun < TAV_MAX_CHILDREN) {
        fdx->CardEjected[srb->Lun] = 1;
        TAV_TRACE(TAV_DBG_TRANSPORT, "Card ejected! \n");
    }
    return result;
}

} // namespace

void tav_srb_irp_fail(fdx* fdx, PIRP irp, int sense)
{
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb);
    // The sense must be set first, because map_result copies the LUN's current sense into the SRB.
    if (fdx->cr != nullptr)
        set_sense_type(fdx->cr, srb->Lun, sense);
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = map_result(fdx, irp, srb, STATUS_IO_DEVICE_ERROR, 0);
}

// Runs the request and stores its status, but neither completes it nor releases the I/O token. A
// null `task` sends the command through the SCSI dispatcher.
NTSTATUS tav_srb_irp_run(fdx* fdx, PIRP irp, const tav_cq_task_run* task)
{
    // Argument1 and Parameters.Scsi.Srb are the same place in the stack location's union.
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    tr_pcie_xfer* x = &fdx->Xfer;
    irp->IoStatus.Information = 0;
    // Cleared first, so that a request refused before its MDL is set leaves no earlier request's
    // MDL behind.
    x->pMdl = nullptr;
    ULONG length = 0;
    PVOID buffer = nullptr;
    PMDL mdl = nullptr;
    NTSTATUS status = tav_pcie_process_internal_dev_ctl_pre(irp, srb, &length, &buffer, &mdl);
    if (NT_SUCCESS(status)) {
        x->pMdl = mdl;
        const UCHAR direction = srb_direction(srb);
        x->CurrentDir = direction;
        fdx->Io.CurrentLun = srb->Lun;
        NTSTATUS result;
        // The write is refused before it reaches the card, and the result takes the same path as a
        // device error, autosense included.
        if (tav_kc61_family(fdx) && fdx->CurrentPara->failWAftQPwr == 1 && fdx->Io.QueryPowerReceived == 1 &&
            srb->Cdb[0] == SCSIOP_WRITE) {
            TAV_TRACE(TAV_DBG_ERROR, "Fail write irp  after query power \n");
            result = STATUS_IO_DEVICE_ERROR;
        } else {
            TAV_TRACE(TAV_DBG_INTCTRL, "Srb->SrbFlags=%#x \n", srb->SrbFlags);
            TAV_TRACE(TAV_DBG_INTCTRL, "cmd[0] = %#x \n", srb->Cdb[0]);
            // `length` goes in as the bytes wanted and comes back as the bytes moved, which
            // map_result then reports.
            result = tav_pcie_scsiop(fdx, srb->Cdb, srb->CdbLength, buffer, &length, direction,
                                     tav_irp_privileged(irp), task);
        }
        // Only a partial MDL is freed here; the request's own belongs to the I/O manager.
        if (mdl != nullptr && mdl != irp->MdlAddress)
            IoFreeMdl(mdl);
        x->pMdl = nullptr;
        status = map_result(fdx, irp, srb, result, length);
    }
    irp->IoStatus.Status = status;
    return status;
}

void tav_pcie_process_internal_dev_ctl_irp(fdx* fdx, PIRP irp)
{
    tav_srb_irp_run(fdx, irp, nullptr);
    // The request leaves the device's state and the token is given back before completion, since
    // the request may be freed as soon as IoCompleteRequest is called.
    tav_set_current_irp(fdx, nullptr);
    tav_unlock_device(fdx);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}
