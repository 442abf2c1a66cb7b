/*
 * Creates, runs and ends two system threads through the shared worker_thread helpers. Each
 * thread's event, stop flag and object pointer live in the fdo_pdx, and creation, wait and kill
 * all reach them through the same small descriptor. The fdo_pdx must therefore outlive both
 * threads.
 */
#include "rtd3_threads.h"

#include "trace.h"
#include "worker_threads.h"

namespace {

// Built anew at each call, but it holds addresses inside pdx, so every caller works on the same
// event and flag.
worker_thread rtd3_ctrl(fdo_pdx* pdx)
{
    return {&pdx->Rtd3CtrlEvent, &pdx->bRtd3CtrlShouldStop, &pdx->pRtd3CtrlThreadObj};
}

worker_thread rtd3_polling(fdo_pdx* pdx)
{
    return {&pdx->Rtd3PollingEvent, &pdx->bRtd3PollingShouldStop, &pdx->pRtd3PollingThreadObj};
}

// Both threads live from start to stop; nothing wakes them for power work
// until runtime D3 is built, so they only wait for their end.
VOID NTAPI rtd3_ctrl_thread(PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    // A true return ends the loop; after a false one the thread just waits again.
    while (!worker_thread_wait(rtd3_ctrl(pdx))) {
    }
    TRACE("rtd3_ctrl_thread <===\n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID NTAPI rtd3_polling_thread(PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    while (!worker_thread_wait(rtd3_polling(pdx))) {
    }
    TRACE("rtd3_polling_thread <===\n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

NTSTATUS pnp_create_rtd3_ctrl_thread(fdo_pdx* pdx)
{
    return worker_thread_create(pdx, rtd3_ctrl(pdx), rtd3_ctrl_thread, "rtd3_ctrl_thread");
}

NTSTATUS pnp_create_rtd3_polling_thread(fdo_pdx* pdx)
{
    return worker_thread_create(pdx, rtd3_polling(pdx), rtd3_polling_thread, "rtd3_polling_thread");
}

void pnp_kill_rtd3_ctrl_thread(fdo_pdx* pdx) { worker_thread_kill(pdx, rtd3_ctrl(pdx), "rtd3_ctrl_thread"); }
void pnp_kill_rtd3_polling_thread(fdo_pdx* pdx) { worker_thread_kill(pdx, rtd3_polling(pdx), "rtd3_polling_thread"); }
