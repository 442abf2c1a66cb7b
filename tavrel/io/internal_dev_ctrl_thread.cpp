// The internal-device-control thread: takes the children's SRB requests one at a time and
// routes each into IoQueue for the io thread. It never touches the chip.
#include "worker_threads.h"
#include "cache.h"
#include "request_medium.h"

#include "frame/child_requests.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

void tav_process_internal_dev_ctrl_irp(fdx* fdx, PIRP irp)
{
    if (fdx == nullptr || irp == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "%s: Invalid parameters \n", __func__);
        return;
    }
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI || srb->Cdb[0] != SCSIOP_TEST_UNIT_READY)
        fdx->Cache.LastRequestTime = LONGLONG(KeQueryInterruptTime());
    PDEVICE_OBJECT child = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    if (tav_child_gone(child)) {
        tav_fail_gone_child_request(fdx, irp);
        return;
    }
    if (tav_request_outlived_medium(fdx, irp)) {
        tav_fail_outlived_request(fdx, irp);
        return;
    }
    if (tav_cache_route(fdx, irp))
        return; // the cache served or answered it
    srb->SrbStatus = SRB_STATUS_PENDING;
    tav_queue_child_for_io_thread(fdx, child, irp);
}

VOID NTAPI tav_internal_dev_ctrl_thread(PVOID context)
{
    auto* fdx = static_cast<struct fdx*>(context);
    PVOID objects[2] = {&fdx->InternalDevCtrlEvent, &fdx->InternalDevCtrlSem};
    for (;;) {
        // While a run is cached, an idle period (counted from the last request that was not
        // a media poll) ends it: held writes go to the card, the sets read ahead are let go
        // and the polling returns to its RUN interval. Left slowed to 5000 ms, its 15 RUN
        // passes would keep the chip at full power, and out of runtime D3, for 75 s.
        const LONGLONG since = LONGLONG(KeQueryInterruptTime()) - fdx->Cache.LastRequestTime;
        const LONGLONG left = LONGLONG(TAV_CACHE_IDLE_FLUSH_MS) * 10000 - since;
        LARGE_INTEGER idle;
        idle.QuadPart = -(left > 0 ? left : 0);
        const NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE,
                                                         tav_cache_run_open(fdx) ? &idle : nullptr, nullptr);
        if (status == STATUS_TIMEOUT) {
            TAV_TRACE(TAV_DBG_CACHE, "idle: end the cached run\n");
            tav_cache_flush(fdx);
            continue;
        }
        if (!NT_SUCCESS(status)) {
            TAV_TRACE(TAV_DBG_ERROR,
                      "in tav_internal_dev_ctrl_thread KeWaitForMultipleObjects fail with 0x%x, so exit thread \n",
                      status);
            break;
        }
        if (fdx->Io.InternalDevCtrlStop) {
            TAV_TRACE(TAV_DBG_INTCTRL, "in tav_internal_dev_ctrl_thread, thread to be terminated \n");
            tav_drain_queue(fdx, &fdx->InternalDevCtrlQueue);
            fdx->byInternalDevCtrlThreadTerminated = 1;
            break;
        }
        fdx->byInternalDevCtrlThreadTerminated = 0;
        PIRP irp = IoCsqRemoveNextIrp(&fdx->InternalDevCtrlQueue, nullptr);
        TAV_TRACE(TAV_DBG_INTCTRL, "IoCsqRemoveNextIrp %p from InternalDevCtrlQueue\n", irp);
        if (irp == nullptr)
            TAV_TRACE(TAV_DBG_INTCTRL, "in tav_internal_dev_ctrl_thread, The Irp has been canceled \n");
        else
            tav_process_internal_dev_ctrl_irp(fdx, irp);
        KeSetEvent(&fdx->InternalDevCtrlEvent, IO_NO_INCREMENT, FALSE);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}
