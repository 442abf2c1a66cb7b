// The interrupt service routines. The core pre-decodes the latched interrupt status
// (card changes and over-current are handled there); the transfer bits then record the
// result of the DMA transfer in flight and queue the DPC that finishes it.
//
// An interrupt is claimed only when the chip's own pending bits, masked by the enabled
// ones, say it is the reader's: on a shared line every other device's interrupt must go
// on to its own routine, and a register that reads all ones means the reader is gone.
#include "isr.h"

#include <ids/kc_chips.h>

#include "config/device_parameters.h"
#include "core/cards/sd.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "core/transport.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

// A stop or a removal marks the reader before it stops the threads and flushes the card;
// a transfer started before that, or by the flush, still gets its end (its thread cannot
// go on without it, and the chip keeps the line asserted) until the interrupt is
// disconnected. A reader that is really gone reads all ones and claims nothing below.
bool device_state_takes_interrupts(const fdx* fdx)
{
    const LONG state = fdx->DeviceState;
    return state == Working || state == PendingStop || state == PendingRemove || state == SSResume ||
           ((state == Stopped || state == Removed || state == SurpriseRemoved) &&
            fdx->Xfer.TransferState == TRANS_NOT_READY);
}

// Class ids of the cards whose chunk-done interrupt can end a UHS-II pre-read or pre-write.
bool in_uhs2_stream(cr* cr)
{
    card* c = cr->cm != nullptr ? cr->cm->cur_card : nullptr;
    if (c == nullptr || (c->class_id != 0 && c->class_id != 3) || c->extra == nullptr)
        return false;
    const ULONG seq = static_cast<sd_card*>(c->extra)->seq_state;
    return seq == 2 || seq == 3;
}

// A reader that no longer serves requests (stopped or removed) still owns what it asserts:
// an interrupt of its own is claimed and the chip's interrupt enables turned off (a start
// writes them again), or a level-triggered line would stay asserted with nobody to quiet it.
bool quiet_own_interrupt(cr* cr)
{
    const ULONG enable = cr_host_read(cr, HOST_BIER);
    const ULONG pending = cr_host_read(cr, HOST_BIPR);
    if (pending == 0xFFFFFFFF || (pending & enable) == 0)
        return false;
    cr_host_write(cr, HOST_BIER, 0);
    return true;
}

bool adma3_error_to_ignore(fdx* fdx, ULONG bipr)
{
    return fdx->DeviceID == ids::KC51_DEVICE_ID && fdx->cr->ic_version >= 3 && fdx->CurrentPara->adma3_enable &&
           (bipr & BIPR_ADMA3_ERROR) != 0;
}

} // namespace

int tav_pcie_isr_read_status(fdx* fdx)
{
    cr* cr = fdx->cr;
    if (cr == nullptr)
        return 1;
    if (cr_pre_handle_interrupt(cr) == 1)
        return 1;
    if (cr->int_reg & BIPR_CARD_CHANGE_BITS)
        cr_process_card_interrupt(cr);
    if (cr->int_reg & BIPR_OCP_BIT)
        cr_process_ocp_interrupt(cr);
    return 0;
}

BOOLEAN NTAPI tav_pcie_driver_based_isr(PKINTERRUPT interrupt, PVOID context)
{
    UNREFERENCED_PARAMETER(interrupt);
    auto* fdx = static_cast<struct fdx*>(context);
    if (fdx == nullptr || fdx->cr == nullptr) {
        TAV_TRACE(TAV_DBG_ISR, "%s: Device not ready, return false\n", __func__);
        return FALSE;
    }
    if (!device_state_takes_interrupts(fdx)) {
        TAV_TRACE(TAV_DBG_ISR, "-><-tav_pcie_driver_based_isr,Device(%s) not at Working,return 0 \n",
                  tav_device_state_name(fdx->DeviceState));
        return quiet_own_interrupt(fdx->cr) ? TRUE : FALSE;
    }
    if (fdx->DevPower != TAV_DEVICE_POWER_D0) {
        if (fdx->SysPower == PowerSystemWorking)
            TAV_TRACE(TAV_DBG_ISR, "-><-tav_pcie_driver_based_isr,(FdoData->DevPower !=  PowerDeviceD0),quit \n");
        else
            TAV_TRACE(TAV_DBG_ISR, "-><-tav_pcie_driver_based_isr,(PowerSystemWorking != FdoData->SysPower),quit \n");
        return FALSE;
    }
    if (tav_pcie_isr_read_status(fdx) == 1) {
        TAV_TRACE(TAV_DBG_ISR, "-><-not our int occured, ret 0 \n");
        return FALSE;
    }
    tr_pcie_xfer* x = &fdx->Xfer;
    const ULONG b = fdx->cr->int_reg;
    TAV_TRACE(TAV_DBG_DPC, "The BIPR value 0x%x\n", b);
    if ((b & (BIPR_TRANSFER_ERROR | BIPR_TRANSFER_FAIL | BIPR_TRANSFER_DONE | BIPR_CHUNK_DONE)) == 0)
        return TRUE;
    if (x->TransferState != TRANS_NOT_READY) {
        TAV_TRACE(TAV_DBG_DPC, "ISR, bad transtate %i, status 0x%x\n", x->TransferState, b);
        if (x->TransferState != TRANS_NOT_READY) {
            if (b & BIPR_TRANSFER_ERROR)
                InterlockedOr(&x->TransferError, 1);
            return TRUE;
        }
    }
    if (b & (BIPR_TRANSFER_ERROR | BIPR_TRANSFER_FAIL)) {
        if (adma3_error_to_ignore(fdx, b)) {
            TAV_TRACE(TAV_DBG_DPC, "ADMA3 Error interrupt, BIPR:%#x, bypass such interrupt\n", b);
            return TRUE;
        }
        if (b & BIPR_TRANSFER_ERROR)
            InterlockedOr(&x->TransferError, 1);
        x->TransferState = TRANS_RESULT_FAIL;
        TAV_TRACE(TAV_DBG_DPC, "TRANS FAIL. BIPR:%#x schedule DPC, ret 1 \n", b);
    } else if (b & BIPR_TRANSFER_DONE) {
        TAV_TRACE(TAV_DBG_DPC, "-><-Trans ok, schedule DPC, ret 1 \n");
        x->TransferState = TRANS_RESULT_OK;
    } else if (in_uhs2_stream(fdx->cr)) {
        TAV_TRACE(TAV_DBG_DPC, "-><-PRE_READ mode Trans ok, ret 1 \n");
        x->TransferState = TRANS_RESULT_OK;
    } else {
        TAV_TRACE(TAV_DBG_DPC, "-><-Trans go on, schedule DPC, ret 1 \n");
        x->TransferState = TRANS_NOT_READY;
    }
    InterlockedExchange(&fdx->Io.DpcTransferPending, 1);
    IoRequestDpc(fdx->Self, nullptr, fdx);
    return TRUE;
}

BOOLEAN NTAPI tav_pcie_driver_based_msi_isr(PKINTERRUPT interrupt, PVOID context, ULONG message_id)
{
    TAV_TRACE(TAV_DBG_ISR, "MsiIsr,MessageId %i \n", message_id);
    return tav_pcie_driver_based_isr(interrupt, context);
}
