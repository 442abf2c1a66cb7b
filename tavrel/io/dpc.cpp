// The DPC of the reader's interrupt, run under DpcLock at DISPATCH_LEVEL. The ISR queues
// it after recording a transfer result; the polling wake path queues it too, only to let
// a parked polling thread go. The transfer step runs only for a result the ISR recorded,
// so a wake-only DPC never ends or remaps a transfer in flight.
#include "isr.h"
#include "polling.h"

#include "config/device_parameters.h"
#include <ids/kc_chips.h>

#include "core/cards/sd.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/device_ext.h"
#include "frame/selective_suspend.h"
#include "frame/trace.h"

namespace {

constexpr USHORT REG_CMD13_ANSWER = 0xFDAA; // ..0xFDAD, most significant byte first

// The command-queue chips' hardware CMD13 answered a task-status check of the queue
// thread: its word goes into the SD card's task status.
void latch_task_status(fdx* fdx)
{
    cr* cr = fdx->cr;
    const card_cq_info& cq = fdx->card_cq_info;
    if (cr == nullptr || !cq.sdCqRuning || cq.sdCqMode != 0 || !cq.sdCqStatusPending)
        return;
    const bool chip = fdx->DeviceID == ids::KC53_DEVICE_ID || (fdx->DeviceID == ids::KC51_DEVICE_ID && cr->ic_version >= 3) ||
                      (fdx->DeviceID == ids::KC32_DEVICE_ID && cr->option.cq_rand_enable);
    card* c = chip ? cm_get_ready_card(cr->cm, CARD_CLASS_SD) : nullptr;
    if (c == nullptr)
        return;
    ULONG word = 0;
    for (USHORT i = 0; i < 4; i++) {
        UCHAR b = 0;
        cr_rd_reg(cr, USHORT(REG_CMD13_ANSWER + i), &b);
        word = word << 8 | b;
    }
    static_cast<sd_card*>(c->extra)->sd_task_status = word;
    TAV_TRACE(TAV_DBG_ERROR, "polling ready, task_status = 0x%x\n", word);
    fdx->card_cq_info.sdCqStatusReady = 1;
}

} // namespace

VOID NTAPI tav_pcie_driver_based_dpc_for_isr(PKDPC dpc, PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(irp);
    auto* fdx = static_cast<struct fdx*>(context);
    if (fdx == nullptr)
        return;
    tr_pcie_xfer* x = &fdx->Xfer;
    KeAcquireSpinLockAtDpcLevel(&x->DpcLock);

    // An interrupt while the reader is on its way into runtime D3 wakes it. No transfer
    // runs then: the D0 exit took the I/O token before the state changed.
    if (fdx->DevPower != PowerDeviceD0 && fdx->DeviceState == Working && fdx->SysPower == PowerSystemWorking) {
        TAV_TRACE(TAV_DBG_DPC, "-><-DSR, cacnel SS\n");
        tav_pcie_cancel_ss(fdx, 0);
        KeReleaseSpinLockFromDpcLevel(&x->DpcLock);
        return;
    }
    if (fdx->CurrentPara->polling_hold_en && fdx->Io.PollingHeld)
        tav_wakeup_polling_thread(fdx);

    if (InterlockedExchange(&fdx->Io.DpcTransferPending, 0) != 0) {
        // The hardware CMD13's answer registers hold a task-status word only after a check
        // that ended well.
        if (x->TransferState == TRANS_RESULT_OK && !x->TransDone)
            latch_task_status(fdx);
        // A chunk-done interrupt of a scatter/gather transfer is not its end: the chip
        // walks the whole descriptor table and raises transfer-done (or fail) after it.
        if (x->TransferState == TRANS_NOT_READY && x->DmaUsesSgList && !x->TransDone)
            TAV_TRACE(TAV_DBG_DPC, "chunk done of a scatter/gather transfer, wait for its end\n");
        else
            tr_pcie_dpc_transfer(fdx);
    }
    KeReleaseSpinLockFromDpcLevel(&x->DpcLock);
}
