// The seam between a request and the core: one CDB with its buffer becomes the core's
// `srb`, passes the power gate and the dispatcher, and reports the bytes moved. Where the
// chip or the UHS-II cache needs physically contiguous data, the data travel through the
// 1 MiB bounce buffer.
#include "executors.h"

#include <ids/kc_chips.h>

#include "config/device_parameters.h"
#include "core/cards/sd.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/option.h"
#include "core/scsi_layer.h"
#include "frame/device_ext.h"
#include "frame/driver_globals.h"
#include "frame/trace.h"

namespace {

// Runs one CDB against the card and turns the outcome into a status and a byte count.
// tav_pcie_scsiop builds the core's request on its own stack, lets tav_pcie_check_4k_align_enable
// decide about the bounce buffer, and then calls the dispatcher or starts a queued task. The
// transfer state in fdx->Xfer and fdx->Io is shared by the whole device, so the caller sets the
// MDL and the LUN first and runs one command at a time. The caller's rights are noted in the
// request early and read back when the command is built.
bool block_rw_opcode(UCHAR op) { return op == 0x08 || op == 0x0A || op == 0x28 || op == 0x2A; }

// Looks at the ready card of LUN 0. The mask wants bit 0x20 set and bit 0x01 clear: an sd_type of
// 0x20 passes, 0x21 does not.
bool uhs2_card_with_nfcu_64(cr* cr)
{
    card* c = cm_get_ready_card(cr->cm, 0);
    if (c == nullptr || c->extra == nullptr)
        return false;
    const sd_card* sd = static_cast<const sd_card*>(c->extra);
    return (sd->sd_type & 0x21) == 0x20 && sd->n_fcu == 64;
}

LONG srb_direction(UCHAR direction)
{
    if (direction == TR_DIR_FROM_CARD)
        return DATA_FROM_DEVICE;
    return direction == TR_DIR_TO_CARD ? DATA_TO_DEVICE : DATA_NONE;
}

} // namespace

BOOLEAN tav_pcie_check_4k_align_enable(fdx* fdx, const UCHAR* cdb, ULONG length)
{
    tav_io_fields& io = fdx->Io;
    cr* cr = fdx->cr;
    // These limits hold for every chip: without the buffer, or with more than it can take, the
    // data must go directly.
    if (cr == nullptr || io.pBufferFor4kAlign == nullptr || length > TAV_BOUNCE_SIZE || !block_rw_opcode(cdb[0]))
        return FALSE;
    // This chip bounces each block read or write that fits; the speed and card conditions below
    // concern the other chips.
    if (fdx->DeviceID == ids::KC51_DEVICE_ID)
        return TRUE;
    if (io.TdmaTransfer || length == 0 || length > fdx->CurrentPara->max_transfer_len)
        return FALSE;
    if ((cr->option.sd40_cache_rw_en & 0x3) == 0 && (cr->option.dev_flags & DEV_FLAG_SD40_WRITE_SPEED_UP_EN) == 0)
        return FALSE;
    if (!uhs2_card_with_nfcu_64(cr))
        return FALSE;
    TAV_TRACE(TAV_DBG_TRANSPORT, "%s:Cache RW enabled with SD40, do 4k alignment \n", __func__);
    return TRUE;
}

NTSTATUS tav_pcie_scsiop(fdx* fdx, PUCHAR cdb, UCHAR cdb_length, PVOID buffer, PULONG length, UCHAR direction,
                         UCHAR privileged, const tav_cq_task_run* task)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    tav_io_fields& io = fdx->Io;
    x->CurrentBuffer = buffer;
    // The MDL's start address is noted here for the transport; a TDMA transfer keeps the address
    // it already has.
    if (x->pMdl != nullptr && !io.TdmaTransfer)
        x->CurrentUserVa = MmGetMdlVirtualAddress(x->pMdl);

    srb s;
    RtlZeroMemory(&s, sizeof(s));
    s.cmnd = cdb;
    s.request_bufflen = *length;
    s.request_buffer = buffer;
    // The residue starts at the full length, so a command that never lowers it reports 0 bytes
    // moved.
    s.resid = LONG(*length);
    s.lun = io.CurrentLun;
    s.data_dir = srb_direction(direction);
    s.cdb_len = cdb_length;
    s.privileged = privileged;
    s.caller = fdx->CurrentIrp != nullptr ? fdx->CurrentIrp->Tail.Overlay.OriginalFileObject : nullptr;

    // With the bounce buffer the transfer moves its bytes, so the transport maps the bounce
    // buffer's own MDL; the request's MDL and buffer come back after the command.
    io.BounceInUse = tav_pcie_check_4k_align_enable(fdx, cdb, *length);
    // Both values are saved before the swap, because the caller's MDL and address must be back in
    // Xfer when this function returns.
    const PMDL request_mdl = x->pMdl;
    const PVOID request_va = x->CurrentUserVa;
    if (io.BounceInUse) {
        if (direction == TR_DIR_TO_CARD)
            RtlCopyMemory(io.pBufferFor4kAlign, buffer, *length);
        s.request_buffer = io.pBufferFor4kAlign;
        x->pMdl = io.MdlFor4kAlign;
        x->CurrentBuffer = io.pBufferFor4kAlign;
        x->CurrentUserVa = MmGetMdlVirtualAddress(io.MdlFor4kAlign);
    }

    NTSTATUS result;
    // A held command never reaches the card: `*length` keeps its value, and map_result turns
    // TAV_SCSIOP_HELD into a busy SRB.
    if (scsi_pm(&s, fdx->cr) < 0) {
        TAV_TRACE(TAV_DBG_TRANSPORT, "-><- scsi_pm block current SRB \n");
        result = TAV_SCSIOP_HELD;
    } else {
        // `s` lives on this stack, so the core's pointer to it is cleared again before the
        // function returns.
        fdx->cr->scsi->srb = &s;
        // A queued task runs on the card by its task id; everything else through the
        // SCSI dispatcher.
        card* sd = task != nullptr ? cm_get_card(fdx->cr->cm, CARD_CLASS_SD) : nullptr;
        const bool ok = task != nullptr ? sd != nullptr && sd_card_execute_task(&s, sd, task->task_id) == 0
                                        : scsi_handler(&s, fdx->cr) == SCSI_OK;
        if (ok) {
            // A finished task counts as fully moved, whatever residue it left.
            if (task != nullptr)
                s.resid = 0;
            // A negative residue counts as 0. With 4096 bytes asked and a residue of 512,
            // `*length` becomes 3584; a residue of 4096 or more gives 0.
            const ULONG resid = s.resid > 0 ? ULONG(s.resid) : 0;
            *length = resid < *length ? *length - resid : 0;
            // `*length` is already cut to the bytes moved, so stale bounce data behind them do not
            // reach the caller.
            if (io.BounceInUse && direction == TR_DIR_FROM_CARD)
                RtlCopyMemory(buffer, io.pBufferFor4kAlign, *length);
            result = STATUS_SUCCESS;
        } else {
            result = STATUS_IO_DEVICE_ERROR;
        }
        fdx->cr->scsi->srb = nullptr;
    }
    if (io.BounceInUse) {
        x->pMdl = request_mdl;
        x->CurrentBuffer = buffer;
        x->CurrentUserVa = request_va;
    }
    io.BounceInUse = 0;
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s, ret = 0x%x\n", __func__, result);
    return result;
}

PVOID tav_mdl_system_address(PMDL mdl)
{
    // The result is null when the system is short of mapping space, so callers must test it.
    return MmGetSystemAddressForMdlSafe(mdl, MM_PAGE_PRIORITY(NormalPagePriority | tav_mdl_priority_flags));
}

UCHAR tav_irp_privileged(PIRP irp)
{
    if (irp->RequestorMode == KernelMode)
        return TAV_CALLER_PRIVILEGED;
    return irp->Tail.Overlay.DriverContext[0] != nullptr ? TAV_CALLER_PRIVILEGED : TAV_CALLER_UNPRIVILEGED;
}

void tav_note_caller_rights(PIRP irp)
{
    // The privilege check looks at the current thread's token, so this must run in the caller's
    // own thread. tav_irp_privileged can then read the answer from any thread.
    const bool admin =
        irp->RequestorMode == KernelMode ||
        SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), irp->RequestorMode);
    // The request's own address serves as the "privileged" mark; only null or not null matters.
    irp->Tail.Overlay.DriverContext[0] = admin ? irp : nullptr;
}
