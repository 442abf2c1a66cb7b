/*
 * Starts, wakes and stops the reader's worker threads. A worker_thread value only points at an
 * event, a stop flag and a thread object kept in fdo_pdx, so creator, thread and killer share the
 * same state. A thread sleeps in worker_thread_wait, does its work after a wake and leaves its
 * loop once the stop flag is set. Killing sets the flag, wakes the thread and waits until it has
 * ended, so fdo_pdx must outlive its threads.
 */
#include "worker_threads.h"

#include "led_ctrl.h"
#include "rtd3_threads.h"
#include "trace.h"

namespace {

worker_thread io_ctrl(fdo_pdx* pdx) { return {&pdx->IoCtrlEvent, &pdx->bIoCtrlShouldStop, &pdx->pIoCtrlThreadObj}; }
worker_thread card_init(fdo_pdx* pdx)
{
    return {&pdx->CardInitEvent, &pdx->bCardInitShouldStop, &pdx->pCardInitThreadObj};
}
worker_thread led_ctrl(fdo_pdx* pdx) { return {&pdx->LedCtrlEvent, &pdx->bLedCtrlShouldStop, &pdx->pLedCtrlThreadObj}; }

// The SCSI thread completes the request StartIo put in execution. Until the
// card engines serve reads and writes nothing puts one there, so a wake
// without a request is recorded and waited out.
VOID NTAPI ov_scsi_thread(PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    TRACE("ov_scsi_thread ===>\n");
    while (!worker_thread_wait(io_ctrl(pdx))) {
        if (pdx->scsi_io == nullptr) {
            ERR_RECORD(pdx);
            TRACE("ov_scsi_thread: no request in execution, XXXXXXXXXXXXXXXX\n");
        }
    }
    TRACE("ov_scsi_thread <===\n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The card-initialisation thread serves the card work that the card-change
// and power paths request; those requests come with the card engines.
VOID NTAPI ov_card_init_thread(PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    TRACE("ov_card_init_thread ===>\n");
    while (!worker_thread_wait(card_init(pdx))) {
    }
    TRACE("ov_card_init_thread <===\n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

// Flag and event are reset before the thread starts, since it may use both at once. Any creation
// failure is reported as STATUS_INSUFFICIENT_RESOURCES, with the real status only traced.
NTSTATUS worker_thread_create(fdo_pdx* pdx, worker_thread t, PKSTART_ROUTINE routine, PCSTR name)
{
    *t.stop = 0;
    KeInitializeEvent(t.event, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, pdx);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("create %s %x, XXXXXXXXXXXXXXXX\n", name, static_cast<unsigned>(status));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The referenced object is what worker_thread_kill later waits on. Closing the handle does not
    // end the thread, and the reference keeps the object valid until the kill drops it.
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, t.object, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // Without its object the thread cannot be waited for: it ends at once.
        *t.stop = 1;
        *t.object = nullptr;
        KeSetEvent(t.event, IO_NO_INCREMENT, FALSE);
        ERR_RECORD(pdx);
        TRACE("reference %s %x, XXXXXXXXXXXXXXXX\n", name, static_cast<unsigned>(status));
    }
    return status;
}

// The flag is set before the event, so the woken thread is sure to see it. The wait has no time
// limit: a thread must not kill itself, nor may the caller hold anything the thread needs to
// finish. With no thread object the call only records that and returns, so a second kill is
// harmless.
void worker_thread_kill(fdo_pdx* pdx, worker_thread t, PCSTR name)
{
    *t.stop = 1;
    if (*t.object == nullptr) {
        ERR_RECORD(pdx);
        TRACE("kill %s: no thread\n", name);
        return;
    }
    KeSetEvent(t.event, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(*t.object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(*t.object);
    *t.object = nullptr;
}

// Returns TRUE when the thread must end. Several signals before a wake merge into one, so a thread
// must look for all its pending work each time.
BOOLEAN worker_thread_wait(worker_thread t)
{
    KeWaitForSingleObject(t.event, Executive, KernelMode, FALSE, nullptr);
    // The event does not reset itself, and it is cleared before the flag is read. In the reverse
    // order, a kill arriving between the two would have its signal wiped and the thread would
    // sleep forever.
    KeClearEvent(t.event);
    return *t.stop != 0;
}

NTSTATUS pnp_create_io_ctrl_thread(fdo_pdx* pdx)
{
    return worker_thread_create(pdx, io_ctrl(pdx), ov_scsi_thread, "ov_scsi_thread");
}

NTSTATUS pnp_create_card_init_thread(fdo_pdx* pdx)
{
    return worker_thread_create(pdx, card_init(pdx), ov_card_init_thread, "ov_card_init_thread");
}

NTSTATUS pnp_create_led_ctrl_thread(fdo_pdx* pdx)
{
    return worker_thread_create(pdx, led_ctrl(pdx), ov_led_ctrl_thread, "ov_led_ctrl_thread");
}

void pnp_kill_io_ctrl_thread(fdo_pdx* pdx) { worker_thread_kill(pdx, io_ctrl(pdx), "ov_scsi_thread"); }
void pnp_kill_card_init_thread(fdo_pdx* pdx) { worker_thread_kill(pdx, card_init(pdx), "ov_card_init_thread"); }
void pnp_kill_led_ctrl_thread(fdo_pdx* pdx) { worker_thread_kill(pdx, led_ctrl(pdx), "ov_led_ctrl_thread"); }

// Stops at the first failure and returns its status; threads started earlier keep running until
// they are killed.
NTSTATUS pnp_create_worker_threads(fdo_pdx* pdx)
{
    NTSTATUS (*const create[])(fdo_pdx*) = {pnp_create_io_ctrl_thread, pnp_create_card_init_thread,
                                            pnp_create_led_ctrl_thread, pnp_create_rtd3_ctrl_thread,
                                            pnp_create_rtd3_polling_thread};
    for (auto* step : create) {
        const NTSTATUS status = step(pdx);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

void pnp_kill_worker_threads(fdo_pdx* pdx)
{
    pnp_kill_io_ctrl_thread(pdx);
    pnp_kill_card_init_thread(pdx);
    pnp_kill_led_ctrl_thread(pdx);
    pnp_kill_rtd3_ctrl_thread(pdx);
    pnp_kill_rtd3_polling_thread(pdx);
}
