// Directed power (framework V3): the framework takes the reader and its children down to
// D3 and back up. Down: the children first, one at a time, wait-wake armed, then the
// function device, whose D3 request runs the D0 exit; the framework is told once that
// request ends. Up: a D0 request, after which the power-up work item resumes the chip and
// reports the device powered on, which completes the directed power-up.
#include "../core/cr_power_cycle.h"
#include "driver_globals.h"
#include "pofx.h"
#include "pofx_routines.h"
#include "power.h"
#include "trace.h"

namespace {

constexpr ULONG power_context_tag = NT_TAG("CP12");

tav_power_context* new_context(fdx* f)
{
    auto* ctx = static_cast<tav_power_context*>(
        ExAllocatePoolWithTag(tav_pool_type, sizeof(tav_power_context), power_context_tag));
    if (ctx == NULL) {
        TAV_TRACE(TAV_DBG_POWER, "Failed to alloc memory for powerContext \n");
        return NULL;
    }
    ctx->Irp = NULL;
    ctx->DeviceObject = f->Self;
    return ctx;
}

void complete_directed_power_down(fdx* f)
{
    if (pPoFxCompleteDirectedPowerDown != NULL && f->PoHandle != NULL) {
        TAV_TRACE(TAV_DBG_PNP, "===><=== PoFxCompleteDirectedPowerDown\n");
        pPoFxCompleteDirectedPowerDown(f->PoHandle);
    }
}

VOID NTAPI tav_dev_pwr_completion_for_DFx(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                                          PIO_STATUS_BLOCK io_status)
{
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(minor);
    auto* ctx = static_cast<tav_power_context*>(context);
    fdx* f = static_cast<fdx*>(static_cast<PDEVICE_OBJECT>(ctx->DeviceObject)->DeviceExtension);
    const NTSTATUS status = io_status->Status;
    TAV_TRACE(TAV_DBG_POWER, "powerContext->Irp=0x%p, powerContext->DeviceObject=0x%p\n", ctx->Irp,
              ctx->DeviceObject);
    TAV_TRACE(TAV_DBG_POWER, "IoStatus->Status=%#x \n", unsigned(status));
    ExFreePoolWithTag(ctx, power_context_tag);
    if (state.DeviceState == PowerDeviceD0) {
        tav_queue_pwrup_work(f, "For power up, queue work item \n",
                             "For power up, cannot alloc memory for work item\n");
        return;
    }
    if (!NT_SUCCESS(status)) {
        // A D0 exit that failed with the reader still in D0 has the power-up work resume
        // the chip and give the token back; otherwise it is given back here.
        TAV_TRACE(TAV_DBG_POWER, "Set Power Failed, resume IO\n");
        if (f->PwrUpWorkItem == NULL) {
            tav_power_give_token(f);
        }
    }
    complete_directed_power_down(f);
}

// The function device's own request, through its physical device object; the context is
// freed when the request is refused.
bool request_fdo_power(fdx* f, tav_power_context* ctx, DEVICE_POWER_STATE state)
{
    POWER_STATE p;
    p.DeviceState = state;
    if (!NT_SUCCESS(PoRequestPowerIrp(f->PhysicalDeviceObject, IRP_MN_SET_POWER, p, tav_dev_pwr_completion_for_DFx,
                                      ctx, NULL))) {
        ExFreePoolWithTag(ctx, power_context_tag);
        return false;
    }
    return true;
}

} // namespace

VOID NTAPI DirectedPowerDownCallback(PVOID context, ULONG flags)
{
    UNREFERENCED_PARAMETER(flags);
    fdx* f = static_cast<fdx*>(context);
    TAV_TRACE(TAV_DBG_PNP, "===><=== -> PoFx DirectedPowerDownCallback\n");
    tav_power_context* ctx = new_context(f);
    // The system stops when a directed power-down is never completed: a reader that
    // cannot be taken down stays in D0 and the framework is told the transition ended.
    if (ctx == NULL) {
        TAV_TRACE(TAV_DBG_POWER, "DirectedPowerDownCallback SetPower to D3 fail \n");
        complete_directed_power_down(f);
        return;
    }
    TAV_TRACE(TAV_DBG_POWER, "Set enter_rtd3 to 1 for DFx \n");
    if (f->cr != NULL) {
        cr_pm_mark_rtd3(f->cr);
    }
    tav_request_children_power(f, PowerDeviceD3);
    if (tav_wait_wake_enabled(f)) {
        tav_issue_wait_wake(f);
    }
    if (!request_fdo_power(f, ctx, PowerDeviceD3)) {
        TAV_TRACE(TAV_DBG_POWER, "DirectedPowerDownCallback SetPower to D3 fail \n");
        complete_directed_power_down(f);
    }
}

VOID NTAPI DirectedPowerUpCallback(PVOID context, ULONG flags)
{
    UNREFERENCED_PARAMETER(flags);
    fdx* f = static_cast<fdx*>(context);
    TAV_TRACE(TAV_DBG_PNP, "===><=== -> PoFx DirectedPowerUpCallback\n");
    tav_power_context* ctx = new_context(f);
    if (ctx == NULL || !request_fdo_power(f, ctx, PowerDeviceD0)) {
        TAV_TRACE(TAV_DBG_POWER, "DirectedPowerUpCallback SetPower to D0 fail \n");
        // The framework waits for the powered-on report that completes a directed
        // power-up: the power-up work gives it, as after a D0 request that failed.
        if (!tav_queue_pwrup_work(f, "For power up, queue work item \n",
                                  "For power up, cannot alloc memory for work item\n")) {
            tav_pofx_report_powered_on(f);
        }
    }
}
