// The io thread: one queued request at a time, only while requests may run (no resume
// pending), the I/O token is free and a request is counted, all three taken in one
// wait. Every executor completes its request and gives the token back before it returns.
#include "worker_threads.h"
#include "cq_engine.h"
#include "executors.h"
#include "cache.h"
#include "request_medium.h"

#include "core/cr.h"
#include "frame/device_ext.h"
#include "frame/dispatch.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

// Consecutive cycles the CPRM gate may hold requests back before it gives the erase up.
constexpr ULONG CPRM_GATE_MAX_RETRIES = 2000;

// The CPRM erase gate (SdErasePatch): while an erase sequence is open on the SD card, a
// request that would move data goes back into IoQueue and the thread sleeps one polling
// interval (at least 1 ms, so a zero interval never spins) with the token given back; the
// erase end, queued behind it, is taken in a later cycle. An erase that never ends opens
// the gate after 2001 refusals; requests without data that pass meanwhile (the disk's
// media polls come every second) do not start the count again, only an open gate does.
// TRUE when the request was put back.
bool held_by_cprm_gate(fdx* fdx, PIRP irp)
{
    if (NT_SUCCESS(tav_check_cprm_erase_complete(fdx, irp))) {
        if (fdx->CprmEraseFlag == 0)
            fdx->Io.CprmGateRetries = 0;
        return false;
    }
    tav_queue_for_io_thread(fdx, irp);
    tav_unlock_device(fdx);
    const LONG interval = fdx->cr != nullptr ? fdx->cr->polling_interval : 0;
    tav_delay_ms(interval > 0 ? ULONG(interval) : 1);
    if (++fdx->Io.CprmGateRetries > CPRM_GATE_MAX_RETRIES && fdx->CprmEraseFlag == 1) {
        TAV_TRACE(TAV_DBG_ERROR, "Wait CPRM erase complete more than 2000 round \n");
        fdx->CprmEraseFlag = 0;
        fdx->Io.CprmGateRetries = 0;
    }
    return true;
}

void refuse(fdx* fdx, PIRP irp, NTSTATUS status)
{
    tav_set_current_irp(fdx, nullptr);
    tav_unlock_device(fdx);
    tav_complete_irp(irp, status, 0);
}

// Command queueing is left (after its tasks) before a command it cannot carry: every
// read, write and pass-through, and an SRB whose CDB needs the card. While the tasks
// complete the command-queue thread has the token and each task is the current request
// in turn, so `irp` is made current again afterwards (a relay takes its caller from it).
void hold_queue_for(fdx* fdx, PIRP irp, PSCSI_REQUEST_BLOCK srb)
{
    if (fdx->card_cq_info.sdCqRuning && (srb == nullptr || tav_cdb_needs_cq_hold(srb->Cdb))) {
        tav_hold_cq(fdx, 0);
        tav_set_current_irp(fdx, irp);
    }
}

void process_device_control(fdx* fdx, PIRP irp)
{
    TAV_TRACE(TAV_DBG_INTCTRL, "IRP_MJ_DEVICE_CONTROL \n");
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SCSI_PASS_THROUGH:
        TAV_TRACE(TAV_DBG_INTCTRL, "IOCTL_SCSI_PASS_THROUGH \n");
        hold_queue_for(fdx, irp, nullptr);
        tav_pcie_process_scsi_passthrough_irp(fdx, irp);
        break;
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        TAV_TRACE(TAV_DBG_INTCTRL, "Process irp -> IOCTL_SCSI_PASS_THROUGH_DIRECT \n");
        hold_queue_for(fdx, irp, nullptr);
        tav_pcie_process_scsi_passthrough_direct_irp(fdx, irp);
        break;
    case IOCTL_SFFDISK_DEVICE_COMMAND:
        TAV_TRACE(TAV_DBG_INTCTRL, "IOCTL_SFFDISK_DEVICE_COMMAND \n");
        tav_pcie_process_sffdisk_cmd(fdx, irp);
        break;
    default:
        TAV_TRACE(TAV_DBG_ERROR, "Unknow IRP_MJ_DEVICE_CONTROL \n");
        refuse(fdx, irp, STATUS_INVALID_PARAMETER);
        break;
    }
}

} // namespace

void tav_process_irp(fdx* fdx, PIRP irp)
{
    tav_set_current_irp(fdx, irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        hold_queue_for(fdx, irp, nullptr);
        tav_process_rw_irp_pcie(fdx, irp);
        break;
    case IRP_MJ_DEVICE_CONTROL:
        process_device_control(fdx, irp);
        break;
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        TAV_TRACE(TAV_DBG_INTCTRL, "IRP_MJ_INTERNAL_DEVICE_CONTROL \n");
        hold_queue_for(fdx, irp, static_cast<PSCSI_REQUEST_BLOCK>(stack->Parameters.Scsi.Srb));
        tav_pcie_process_internal_dev_ctl_irp(fdx, irp);
        break;
    default:
        TAV_TRACE(TAV_DBG_ERROR, "In tav_process_irp, No processed MajorFunction 0x%x\n",
                  IoGetCurrentIrpStackLocation(irp)->MajorFunction);
        refuse(fdx, irp, STATUS_INVALID_PARAMETER);
        break;
    }
}

VOID NTAPI tav_io_thread(PVOID context)
{
    auto* fdx = static_cast<struct fdx*>(context);
    PVOID objects[3] = {&fdx->EventRstDoneAfterSuspend, &fdx->NotHoldIoEvent, &fdx->IoQueueSem};
    KWAIT_BLOCK blocks[3];
    for (;;) {
        const NTSTATUS status =
            KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, blocks);
        if (!NT_SUCCESS(status)) {
            TAV_TRACE(TAV_DBG_ERROR, "in tav_io_thread KeWaitForMultipleObjects fail with 0x%x, so exit thread \n",
                      status);
            break;
        }
        // The cache's clean-up once every set transfer has had its turn; the request counted
        // by this cycle stays queued for the next one.
        if (fdx->Cache.CacheCleanupPending && fdx->Cache.CacheIrpPending == 0 && !fdx->Io.IoThreadStop) {
            tav_cache_cleanup(fdx);
            KeReleaseSemaphore(&fdx->IoQueueSem, IO_NO_INCREMENT, 1, FALSE);
            tav_unlock_device(fdx);
            continue;
        }
        if (fdx->Io.IoThreadStop) {
            TAV_TRACE(TAV_DBG_INTCTRL, "in tav_io_thread, thread to be terminated \n");
            tav_drain_queue(fdx, &fdx->IoQueue);
            tav_unlock_device(fdx); // back to the stop path
            TAV_TRACE(TAV_DBG_INTCTRL, "in tav_io_thread, thread terminated \n");
            break;
        }
        if (tav_cq_io_thread_step(fdx)) {
            tav_unlock_device(fdx);
            continue;
        }
        PIRP irp = IoCsqRemoveNextIrp(&fdx->IoQueue, nullptr);
        if (irp == nullptr) {
            TAV_TRACE(TAV_DBG_INTCTRL, "in tav_io_thread, The Irp has been canceled or queued to CQ \n");
            tav_unlock_device(fdx);
            continue;
        }
        TAV_TRACE(TAV_DBG_INTCTRL, "remove irp %p from IoQueue\n", irp);
        // A set transfer's turn is handed over before any check that could complete the
        // request: a cacheIrp is the driver's own and never completed.
        if (tav_cache_is_cache_irp(fdx, irp)) {
            tav_cache_give_turn(fdx);
            tav_decr_io_count(fdx);
            continue;
        }
        if (tav_request_outlived_medium(fdx, irp)) {
            tav_unlock_device(fdx);
            tav_fail_outlived_request(fdx, irp);
            continue;
        }
        if (fdx->CurrentPara->keep_cprm_without_rw_en && held_by_cprm_gate(fdx, irp))
            continue;
        const NTSTATUS accessible = tav_check_fdo_accessible(fdx);
        if (!NT_SUCCESS(accessible)) {
            TAV_TRACE(TAV_DBG_ERROR, "in tav_io_thread, the device is not accessible, complete IRP with 0x%x \n",
                      accessible);
            refuse(fdx, irp, accessible);
        } else {
            TAV_TRACE(TAV_DBG_INTCTRL, "process irp 0x%p directly\n", irp);
            tav_process_irp(fdx, irp);
        }
        tav_decr_io_count(fdx);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}
