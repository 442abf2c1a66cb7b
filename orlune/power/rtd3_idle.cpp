/*
 * Takes an idle reader into runtime D3 and back out, driven by the idle timer, the screen going
 * off or on, and the power framework's directed requests. The timer's DPC and the screen-off path
 * just set bits in Rtd3CtrlFlag and signal Rtd3CtrlEvent, and the control thread then sends the
 * power request; a directed power-down sends D3 itself. The way back runs through
 * rtd3_power_up_begin, which lets a running power-down end and then cancels the wait-wake request
 * or asks the control thread, while rtd3_power_up_device adds the wait for PwrOnEvent.
 * bS0IdleActive ties the paths together: it selects the idle time and decides how the children
 * follow.
 */
#include "rtd3_idle.h"

#include "../frame/general.h"
#include "../frame/guids.h"
#include "pwr.h"
#include "../frame/trace.h"

namespace {


constexpr ULONG DFX_DIRECTED_TIMEOUT_S = 120;

bool started(fdo_pdx* pdx) { return pdx->DevicePnPState == Started; }

VOID NTAPI pdo_power_done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context, PIO_STATUS_BLOCK)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
}

// D3 is waited for, so that rtd3_power_down sends the reader itself down after the child's request
// has completed. D0 is sent without waiting.
void s0idle_SendPdoDeviceSetPower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
{
    POWER_STATE ps;
    ps.DeviceState = state;
    if (state == PowerDeviceD0) {
        PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, ps, nullptr, nullptr, nullptr);
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Only STATUS_PENDING promises that the completion routine will run; waiting after another
    // status would never end. The wait has no timeout because the event lives on this stack and
    // must outlast the completion.
    if (PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, ps, pdo_power_done, &done, nullptr) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

// STATUS_CANCELLED is a normal end here, since rtd3_power_up_begin cancels the request to leave
// runtime D3, so it is not recorded as an error.
VOID NTAPI rtd3_waitwake_callback(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    TRACE("rtd3_waitwake_callback: %x\n", static_cast<unsigned>(IoStatus->Status));
    if (!NT_SUCCESS(IoStatus->Status) && IoStatus->Status != STATUS_CANCELLED)
        ERR_RECORD(static_cast<fdo_pdx*>(Context));
}

// State 0 (off) starts a power-down at once and state 1 (on) may wake the reader; other values,
// such as dimmed, change nothing. It returns success even for input it ignores.
NTSTATUS NTAPI s0idle_ScreenStatePowerSettingCallback(LPCGUID SettingGuid, PVOID Value, ULONG ValueLength,
                                                      PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    if (RtlCompareMemory(SettingGuid, &ORLUNE_GUID_CONSOLE_DISPLAY_STATE, sizeof(GUID)) != sizeof(GUID))
        return STATUS_SUCCESS;
    if (!Value || ValueLength != sizeof(ULONG)) {
        TRACE("s0idle_ScreenStatePowerSettingCallback: value length %u\n", ValueLength);
        return STATUS_SUCCESS;
    }
    const ULONG state = *static_cast<PULONG>(Value);
    TRACE("screen state %u\n", state);
    if (state == 0) {
        pdx->bS0IdleCancelRtd3 = 0;
        pdx->bModernStandActive = 1;
        pdx->bS0IdleActive = 1;
        // The reader is already in runtime D3. With polling it can stay there, as the polling
        // thread reads bModernStandActive itself. With wait-wake it is brought up first, so that
        // the next power-down runs with bS0IdleActive set and queues no wait-wake request.
        if (pdx->Rtd3CtrlFlag) {
            if (!pdx->ext.uExtRtd3WwEnable) {
                TRACE("Polling method, .....\n");
                return STATUS_SUCCESS;
            }
            rtd3_power_up_device(pdx, FALSE);
        }
        // The DPC routine is called directly to skip the idle time; it uses only the device
        // object, so the other arguments may be null.
        rtd3_dpc_fun(nullptr, pdx->Fdo, nullptr, nullptr);
    } else if (state == 1) {
        pdx->bModernStandActive = 0;
        pdx->bS0IdleActive = 0;
        // Read before it is cleared: a card change noted while the screen was off wakes the reader
        // even when uExtS0IdleWakeUpDevice is 0.
        const bool changed = pdx->bS0IdleCardChanged != 0;
        pdx->bS0IdleCardChanged = 0;
        // Only a reader in runtime D3 is woken: for one in D0 (the screen state
        // heard at registration, or a screen off that had not powered it down
        // yet) a wake request left set would undo the next screen-off's power-down.
        if ((pdx->ext.uExtS0IdleWakeUpDevice || changed) && pdx->Rtd3CtrlFlag) {
            // The flag must be set before the event, because the polling thread tests it on
            // waking. That thread does the bounded wait for D0, so this callback returns quickly.
            pdx->bS0IdleCancelRtd3 = 1;
            KeSetEvent(&pdx->Rtd3PollingEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    return STATUS_SUCCESS;
}

// ---- power framework

VOID NTAPI DFx_ComponentActiveConditionCallback(PVOID, ULONG Component)
{
    TRACE("DFx_ComponentActiveConditionCallback %u\n", Component);
}

// Idle is acknowledged at once, as no component work has to finish first. The routine is looked up
// at run time, so a system without it simply skips the call.
VOID NTAPI DFx_ComponentIdleConditionCallback(PVOID Context, ULONG Component)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    if (auto complete = system_routine<nt_pofx_complete_idle_condition_fn>(NT_TEXT("PoFxCompleteIdleCondition")))
        complete(pdx->PoFxHandle, Component);
}

VOID NTAPI DFx_ComponentIdleStateCallback(PVOID Context, ULONG Component, ULONG)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    if (auto complete = system_routine<nt_pofx_complete_idle_state_fn>(NT_TEXT("PoFxCompleteIdleState")))
        complete(pdx->PoFxHandle, Component);
}

// A reader already in runtime D3 is first brought to D0, which also ends a pending wait-wake
// request, and then goes down again under the directed request. bS0IdleActive is set before the D3
// request but after that power-up, whose handling of the children depends on it.
VOID NTAPI DFx_DirectedPowerDownCallback(PVOID Context, ULONG)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    rtd3_cancel_idle_timer(pdx);
    ++pdx->DFxPowerDownCount;
    if (pdx->Rtd3CtrlFlag)
        rtd3_power_up_device(pdx, FALSE);
    pdx->bS0IdleActive = 1;
    pdx->bDFxPowerDownIng = 1;
    pdx->bS0IdleCancelRtd3 = 0;
    // The flag goes from 0 to 0x81 here and is 0x80 once the power-down is over. The remaining bit
    // is what makes rtd3_power_up_begin treat the reader as being in runtime D3 when the directed
    // power-up comes.
    pdx->Rtd3CtrlFlag |= RTD3_CTRL_IS_RTD3_ING | RTD3_CTRL_PWR_DOWN_ING;
    FdoPwrSendDeviceSetPower(pdx, PowerDeviceD3);
    pdx->bDFxPowerDownIng = 0;
    pdx->Rtd3CtrlFlag &= ~RTD3_CTRL_PWR_DOWN_ING;
    auto complete = system_routine<nt_pofx_complete_directed_power_down_fn>(NT_TEXT("PoFxCompleteDirectedPowerDown"));
    if (!complete) {
        ERR_RECORD(pdx);
        return;
    }
    complete(pdx->PoFxHandle);
}

// bDFxPowerUpIng keeps the polling thread from polling meanwhile. bS0IdleActive is cleared last,
// so PowerUpReInitCard still sees it set and does not start the idle timer during a directed
// power-up.
VOID NTAPI DFx_DirectedPowerUpCallback(PVOID Context, ULONG)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    rtd3_cancel_idle_timer(pdx);
    ++pdx->DFxPowerUpCount;
    pdx->bDFxPowerUpIng = 1;
    rtd3_power_up_device(pdx, FALSE);
    if (auto report = system_routine<nt_pofx_report_device_powered_on_fn>(NT_TEXT("PoFxReportDevicePoweredOn")))
        report(pdx->PoFxHandle);
    pdx->bDFxPowerUpIng = 0;
    pdx->bS0IdleActive = 0;
}

// The framework refuses a registration without the device-power callbacks;
// the reader's own power requests do the work, so they only acknowledge.
VOID NTAPI DFx_DevicePowerRequiredCallback(PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    if (auto report = system_routine<nt_pofx_report_device_powered_on_fn>(NT_TEXT("PoFxReportDevicePoweredOn")))
        report(pdx->PoFxHandle);
}

VOID NTAPI DFx_DevicePowerNotRequiredCallback(PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    if (auto complete =
            system_routine<nt_pofx_complete_device_power_not_required_fn>(NT_TEXT("PoFxCompleteDevicePowerNotRequired")))
        complete(pdx->PoFxHandle);
}

// Registers one component with a single idle state. The framework's routines are resolved by name,
// so the driver also loads on systems that lack them. An existing handle counts as success and is
// not registered twice.
NTSTATUS DFx_register(fdo_pdx* pdx)
{
    if (!pdx->ext.uExtEnableDFx || !RtlIsNtDdiVersionAvailable(NTDDI_WIN10_19H1))
        return STATUS_UNSUCCESSFUL;
    if (pdx->PoFxHandle)
        return STATUS_SUCCESS;
    auto reg = system_routine<nt_pofx_register_device_fn>(NT_TEXT("PoFxRegisterDevice"));
    if (!reg)
        return STATUS_UNSUCCESSFUL;
    PO_FX_COMPONENT_IDLE_STATE idle = {0, 0, 0};
    PO_FX_COMPONENT_V2 component;
    RtlZeroMemory(&component, sizeof(component));
    component.IdleStateCount = 1;
    component.IdleStates = &idle;
    component.DeepestWakeableIdleState = 0;
    PO_FX_DEVICE_V3 device;
    RtlZeroMemory(&device, sizeof(device));
    device.Version = PO_FX_VERSION_V3;
    device.Flags = PO_FX_DEVICE_FLAG_DFX_FLAGS; // directed power transitions
    device.ComponentActiveConditionCallback = DFx_ComponentActiveConditionCallback;
    device.ComponentIdleConditionCallback = DFx_ComponentIdleConditionCallback;
    device.ComponentIdleStateCallback = DFx_ComponentIdleStateCallback;
    device.DevicePowerRequiredCallback = DFx_DevicePowerRequiredCallback;
    device.DevicePowerNotRequiredCallback = DFx_DevicePowerNotRequiredCallback;
    device.DirectedPowerUpCallback = DFx_DirectedPowerUpCallback;
    device.DirectedPowerDownCallback = DFx_DirectedPowerDownCallback;
    device.DirectedFxTimeoutInSeconds = DFX_DIRECTED_TIMEOUT_S;
    device.DeviceContext = pdx;
    device.ComponentCount = 1;
    device.Components[0] = component;
    const NTSTATUS status = reg(pdx->PciPdo, reinterpret_cast<PPO_FX_DEVICE>(&device), &pdx->PoFxHandle);
    if (NT_SUCCESS(status))
        pdx->bDFxIsEnabled = 1;
    else
        ERR_RECORD(pdx);
    return status;
}

// Clearing the handle lets a later start register again, since DFx_register returns early while
// one is set.
void DFx_unregister(fdo_pdx* pdx)
{
    if (!pdx->ext.uExtEnableDFx || !pdx->PoFxHandle)
        return;
    if (auto unreg = system_routine<nt_pofx_unregister_device_fn>(NT_TEXT("PoFxUnregisterDevice")))
        unreg(pdx->PoFxHandle);
    pdx->PoFxHandle = nullptr;
    pdx->bDFxIsEnabled = 0;
}

} // namespace

void rtd3_start_idle_timer(fdo_pdx* pdx)
{
    const fdo_settings& ext = pdx->ext;
    if (!ext.uExtRtd3Enable || !ext.uExtRtd3IdleTime)
        return;
    if (!started(pdx)) {
        ERR_RECORD(pdx);
        return;
    }
    // The S0 idle time applies only when the mode is enabled and active; otherwise the ordinary
    // runtime idle time is used.
    const ULONG seconds = ext.uExtEnableS0IdleMode && pdx->bS0IdleActive ? ext.uExtS0IdleTime : ext.uExtRtd3IdleTime;
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: 10 seconds gives -100000000. Setting a
    // timer that is already queued restarts it, so each call begins the idle period anew.
    due.QuadPart = -10000000LL * seconds;
    KeSetTimer(&pdx->Rtd3IdleTimer, due, &pdx->Rtd3IdleDpc);
}

void rtd3_cancel_idle_timer(fdo_pdx* pdx)
{
    if (pdx->ext.uExtRtd3Enable)
        KeCancelTimer(&pdx->Rtd3IdleTimer);
}

// Runs at DISPATCH_LEVEL when the timer expires, where a power change cannot be waited for, so it
// only marks the power-down and wakes the control thread.
VOID NTAPI rtd3_dpc_fun(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    fdo_pdx* pdx = fdo_of(static_cast<PDEVICE_OBJECT>(DeferredContext));
    if (!pdx->ext.uExtRtd3Enable || !started(pdx)) {
        ERR_RECORD(pdx);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&pdx->Rtd3Lock, &irql);
    // A reader in runtime D3 or entering it is left alone, so a second expiry or a screen-off call
    // cannot queue another power-down.
    if (pdx->Rtd3CtrlFlag & RTD3_CTRL_IS_RTD3_ING) {
        ERR_RECORD(pdx);
    } else {
        pdx->Rtd3CtrlFlag |= RTD3_CTRL_IS_RTD3_ING | RTD3_CTRL_PWR_DOWN_ING;
        KeSetEvent(&pdx->Rtd3CtrlEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&pdx->Rtd3Lock, irql);
}

void rtd3_request_power_up(fdo_pdx* pdx)
{
    KIRQL irql;
    KeAcquireSpinLock(&pdx->Rtd3Lock, &irql);
    // The bit is set before the event so that the control thread finds it on waking; that thread
    // clears it together with RTD3_CTRL_IS_RTD3_ING.
    pdx->Rtd3CtrlFlag |= RTD3_CTRL_PWR_UP_ING;
    KeSetEvent(&pdx->Rtd3CtrlEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&pdx->Rtd3Lock, irql);
}

BOOLEAN rtd3_power_up_begin(fdo_pdx* pdx)
{
    if (!pdx->ext.uExtRtd3Enable)
        return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&pdx->Rtd3Lock, &irql);
    pdx->bRtd3PollingCardDetectFlag = 0;
    KeCancelTimer(&pdx->Rtd3IdleTimer);
    if (!(pdx->Rtd3CtrlFlag & RTD3_CTRL_IS_RTD3_ING)) {
        KeReleaseSpinLock(&pdx->Rtd3Lock, irql);
        return FALSE;
    }
    // The lock must be free during the wait below: the control thread needs it to clear
    // RTD3_CTRL_PWR_DOWN_ING, and a thread cannot sleep while holding a spin lock.
    KeReleaseSpinLock(&pdx->Rtd3Lock, irql);
    TRACE("(pdx->Rtd3CtrlFlag & RTD3_CTRL_IS_RTD3_ING), ...\n");
    // The power-down in progress completes first (bounded).
    for (LONGLONG waited = 0; (pdx->Rtd3CtrlFlag & RTD3_CTRL_PWR_DOWN_ING) && waited < POWER_WAIT_LIMIT_MS; ++waited) {
        LARGE_INTEGER step;
        // 10000 units of 100 ns are 1 ms, so `waited` counts roughly in milliseconds against
        // POWER_WAIT_LIMIT_MS.
        step.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    KeAcquireSpinLock(&pdx->Rtd3Lock, &irql);
    // Cleared a second time because rtd3_power_down may have set it again at its end, while this
    // thread was waiting.
    pdx->bRtd3PollingCardDetectFlag = 0;
    // The atomic exchange gives the request to one side only: whoever gets the non-null pointer
    // deals with it, and a later caller sees null.
    PIRP wait_wake =
        static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pdx->WaitWakeIrp), nullptr));
    if (!wait_wake) {
        if (pdx->Rtd3CtrlFlag & RTD3_CTRL_PWR_UP_ING) {
            TRACE("RTD3_CTRL_PWR_UP_ING already set\n");
        } else {
            TRACE("set RTD3_CTRL_PWR_UP_ING, .....\n");
            pdx->Rtd3CtrlFlag |= RTD3_CTRL_PWR_UP_ING;
            KeSetEvent(&pdx->Rtd3CtrlEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    KeReleaseSpinLock(&pdx->Rtd3Lock, irql);
    // Its completion asks the control thread to power up.
    if (wait_wake) {
        // Called after the lock is released, because cancelling may run the completion inside this
        // call, and its power-up request takes Rtd3Lock itself.
        if (!IoCancelIrp(wait_wake)) {
            ERR_RECORD(pdx);
            TRACE("IoCancelIrp(WaitWakeIrp) refused\n");
        }
        // Its completion ran meanwhile and left the request to this side.
        if (InterlockedExchange(&pdx->WaitWakeCancelGate, 1) == 1)
            IoCompleteRequest(wait_wake, IO_NO_INCREMENT);
    }
    return TRUE;
}

void rtd3_power_up_device(fdo_pdx* pdx, BOOLEAN rearm)
{
    if (!pdx->ext.uExtRtd3Enable)
        return;
    if (!rtd3_power_up_begin(pdx)) {
        if (rearm)
            rtd3_start_idle_timer(pdx);
        return;
    }
    TRACE("KeWaitForSingleObject PwrOnEvent ...\n");
    // PowerUpReInitCard sets the event when it declares D0. On a timeout the children are left as
    // they are and the idle timer is not armed.
    if (!wait_bounded(&pdx->PwrOnEvent, POWER_WAIT_LIMIT_MS)) {
        ERR_RECORD(pdx);
        TRACE("rtd3_power_up_device: no D0, XXXXXXXXXXXXXXXX\n");
        return;
    }
    s0idle_ChangePdoPowerState(pdx, PowerDeviceD0);
    if (rearm)
        rtd3_start_idle_timer(pdx);
}

// Must be called before the reader's D3 request, as rtd3_power_down does; on failure that caller
// turns runtime D3 off. PowerSystemWorking asks for wake only while the system itself stays in S0.
NTSTATUS rtd3_send_waitwake(fdo_pdx* pdx)
{
    POWER_STATE ps;
    ps.SystemState = PowerSystemWorking;
    const NTSTATUS status =
        PoRequestPowerIrp(pdx->PciPdo, IRP_MN_WAIT_WAKE, ps, rtd3_waitwake_callback, pdx, nullptr);
    if (!NT_SUCCESS(status))
        ERR_RECORD(pdx);
    // The function device records the request on its way down and its
    // completion takes it out again. None recorded now means it has ended
    // already (the bus driver refused it: the platform cannot wake the reader),
    // and nothing is armed. Keeping the pointer PoRequestPowerIrp handed out
    // would keep a request that may be freed by now.
    return NT_SUCCESS(status) && pdx->WaitWakeIrp ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void s0idle_ChangePdoPowerState(fdo_pdx* pdx, DEVICE_POWER_STATE state)
{
    const fdo_settings& ext = pdx->ext;
    if (!ext.uExtEnableS0IdleMode)
        return;
    if (!ext.uExtS0IdleChangePdoPowerState) {
        TRACE("s0idle_ChangePdoPowerState: off\n");
        return;
    }
    // bS0IdleSetPdoToD3 remembers that the children were included during S0 idle. Outside S0 idle
    // they are touched only if it is set, and once: the first such call clears it, and the next
    // returns early.
    if (pdx->bS0IdleActive) {
        pdx->bS0IdleSetPdoToD3 = 1;
    } else if (!pdx->bS0IdleSetPdoToD3) {
        TRACE("bS0IdleSetPdoToD3 == FALSE, .....\n");
        return;
    } else {
        pdx->bS0IdleSetPdoToD3 = 0;
    }
    // uExtMaxLunNum is the highest LUN, not a count, so a value of 1 covers LUNs 0 and 1;
    // LUN_COUNT keeps the index inside aPdo.
    for (ULONG lun = 0; lun <= ext.uExtMaxLunNum && lun < LUN_COUNT; ++lun)
        if (pdx->aPdo[lun])
            s0idle_SendPdoDeviceSetPower(pdx->aPdo[lun], state);
}

// The framework registration's result is ignored on purpose of control flow: the screen state is
// registered whether or not directed transitions are available. A handle already held prevents a
// second registration.
void s0idle_register(fdo_pdx* pdx)
{
    DFx_register(pdx);
    if (!pdx->ext.uExtRtd3Enable || !pdx->ext.uExtEnableS0IdleMode || pdx->ScreenStateNotificationHandle)
        return;
    if (!NT_SUCCESS(PoRegisterPowerSettingCallback(nullptr, &ORLUNE_GUID_CONSOLE_DISPLAY_STATE,
                                                   s0idle_ScreenStatePowerSettingCallback, pdx,
                                                   &pdx->ScreenStateNotificationHandle)))
        ERR_RECORD(pdx);
}

void s0idle_unregister(fdo_pdx* pdx)
{
    DFx_unregister(pdx);
    if (!pdx->ext.uExtRtd3Enable || !pdx->ext.uExtEnableS0IdleMode || !pdx->ScreenStateNotificationHandle)
        return;
    PoUnregisterPowerSettingCallback(pdx->ScreenStateNotificationHandle);
    pdx->ScreenStateNotificationHandle = nullptr;
}
