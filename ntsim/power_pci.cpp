// The PCI bus driver's power side: device power states written into the PM
// capability, D3cold through the machine's main-power control (with the saved
// configuration restored when power returns), the D3cold support interface,
// and wait-wake requests completed by a PME from the function.
//
// Rules chosen:
// - D3 goes to D3cold only while the function driver allows it
//   (SetD3ColdSupport(TRUE)) and the platform can remove the function's power
//   (ntsim::power::set_platform_d3cold, default yes); otherwise D3hot. A system
//   going to S3, S4 or S5 keeps only auxiliary power: D3 is then D3cold always.
// - One wait-wake request per function; a second fails with STATUS_DEVICE_BUSY.
//   A function whose PM capability can send PME from no state, or a platform
//   that cannot wake its devices (ntsim::power::set_platform_wake, default
//   yes), fails it with STATUS_NOT_SUPPORTED. Arming sets PME_En (and clears
//   PME_Status); a PME completes it with STATUS_SUCCESS and disarms.
// - A failure injected for a device power state (ntsim::power::fail_device_power)
//   fails the PDO's next SET_POWER requests to that state with the given status;
//   the function then stays in the state it was in.
#include <mutex>

#include "core.h"
#include "pnp_internal.h"
#include "pnp_pci.h"
#include "power_host.h"
#include "power_internal.h"

namespace ntsim::pnp {

namespace {

constexpr uint16_t kPmcsr = 4;
constexpr uint16_t kPmeEnable = 1u << 8, kPmeStatus = 1u << 15;

bool g_platform_d3cold = true;
bool g_platform_wake = true;

struct DevicePowerFailure {
    NTSTATUS status = STATUS_SUCCESS;
    unsigned count = 0;
};
std::mutex g_fail_lock;
DevicePowerFailure g_fail[PowerDeviceMaximum];
size_t g_failed = 0;

// Counts the request against the failures injected for its state; true when it is to fail.
bool injected_failure(DEVICE_POWER_STATE state, NTSTATUS* status)
{
    if (state <= PowerDeviceUnspecified || state >= PowerDeviceMaximum)
        return false;
    std::lock_guard<std::mutex> guard(g_fail_lock);
    DevicePowerFailure& f = g_fail[state];
    if (f.count == 0)
        return false;
    f.count--;
    g_failed++;
    *status = f.status;
    return true;
}

void set_pm_state(const PciFunction& f, unsigned state)
{
    const uint8_t pm = find_capability(f.bdf, PCI_CAPABILITY_ID_POWER_MANAGEMENT);
    if (!pm)
        return;
    const uint32_t pmcsr = cfg_read(f.bdf, uint16_t(pm + kPmcsr), 2);
    // PME_Status is write-one-to-clear: write it back as zero so a pending wake is kept.
    cfg_write(f.bdf, uint16_t(pm + kPmcsr), 2, (pmcsr & ~uint32_t(kPmeStatus | 3)) | state);
}

} // namespace

void arm_pme(uint32_t bdf, bool on)
{
    const uint8_t pm = find_capability(bdf, PCI_CAPABILITY_ID_POWER_MANAGEMENT);
    if (!pm)
        return;
    const uint32_t pmcsr = cfg_read(bdf, uint16_t(pm + kPmcsr), 2);
    cfg_write(bdf, uint16_t(pm + kPmcsr), 2, ((pmcsr & ~uint32_t(kPmeEnable)) | (on ? kPmeEnable : 0)) | kPmeStatus);
}

namespace {

void uint8_bdf(uint32_t bdf, uint8_t* b, uint8_t* d, uint8_t* fn)
{
    *b = uint8_t(bdf >> 8);
    *d = uint8_t((bdf >> 3) & 0x1F);
    *fn = uint8_t(bdf & 7);
}

void set_device_power(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
{
    PciFunction f;
    if (!pci_record(pdo, &f) || f.missing)
        return;
    uint8_t b, d, fn;
    uint8_bdf(f.bdf, &b, &d, &fn);
    bool power_off = f.main_power_off, d3cold = f.last_was_d3cold;
    if (state == PowerDeviceD0) {
        if (power_off) {
            hal::platform().set_main_power(b, d, fn, true);
            power_off = false;
            restore_config(f.bdf, f.saved);
            if (f.wait_wake)
                arm_pme(f.bdf, true);
        }
        set_pm_state(f, 0);
    } else {
        set_pm_state(f, state == PowerDeviceD3 ? 3 : unsigned(state - PowerDeviceD0));
        if (state == PowerDeviceD3) {
            d3cold = (f.d3cold_allowed && g_platform_d3cold) || power::sleep_removes_main_power();
            if (d3cold) {
                hal::platform().set_main_power(b, d, fn, false);
                power_off = true;
            }
        }
    }
    pci_update(pdo, [&](PciFunction& live) {
        live.main_power_off = power_off;
        live.last_was_d3cold = d3cold;
        live.dstate = state;
    });
}

// Takes the function's wait-wake request out of its record if it is `irp` (any
// request when `irp` is nullptr); returns it and the function's address.
PIRP take_wait_wake(PDEVICE_OBJECT pdo, PIRP irp, uint32_t* bdf, bool* missing)
{
    PIRP taken = nullptr;
    pci_update(pdo, [&](PciFunction& f) {
        *bdf = f.bdf;
        *missing = f.missing;
        if (f.wait_wake && (!irp || f.wait_wake == irp)) {
            taken = f.wait_wake;
            f.wait_wake = nullptr;
        }
    });
    return taken;
}

VOID NTAPI cancel_wait_wake(PDEVICE_OBJECT pdo, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    uint32_t bdf = 0;
    bool missing = true;
    if (!take_wait_wake(pdo, irp, &bdf, &missing))
        return;  // being completed by a PME
    if (!missing)
        arm_pme(bdf, false);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS wait_wake(PDEVICE_OBJECT pdo, PIRP irp)
{
    const uint32_t bdf = pci_bdf(pdo);
    const uint8_t pm = find_capability(bdf, PCI_CAPABILITY_ID_POWER_MANAGEMENT);
    const uint32_t pmc = pm ? cfg_read(bdf, uint16_t(pm + 2), 2) : 0;
    NTSTATUS status = STATUS_PENDING;
    pci_update(pdo, [&](PciFunction& f) {
        if (!(pmc & 0xF800) || !g_platform_wake)
            status = STATUS_NOT_SUPPORTED;
        else if (f.wait_wake)
            status = STATUS_DEVICE_BUSY;
        else
            f.wait_wake = irp;
    });
    if (status != STATUS_PENDING) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, cancel_wait_wake);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        uint32_t ignored_bdf;
        bool ignored_missing;
        take_wait_wake(pdo, irp, &ignored_bdf, &ignored_missing);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    arm_pme(bdf, true);
    return STATUS_PENDING;
}

// --- D3COLD_SUPPORT_INTERFACE (stdcall on 32-bit, like every kernel callback) ---

VOID NTAPI set_d3cold_support(PVOID context, BOOLEAN support)
{
    pci_update(static_cast<PDEVICE_OBJECT>(context), [support](PciFunction& f) { f.d3cold_allowed = support != FALSE; });
}

NTSTATUS NTAPI get_idle_wake_info(PVOID context, SYSTEM_POWER_STATE, PDEVICE_WAKE_DEPTH depth)
{
    const uint32_t bdf = pci_bdf(static_cast<PDEVICE_OBJECT>(context));
    const uint8_t pm = find_capability(bdf, PCI_CAPABILITY_ID_POWER_MANAGEMENT);
    const uint32_t pmc = pm ? cfg_read(bdf, uint16_t(pm + 2), 2) : 0;
    if ((pmc & (1u << 15)) && g_platform_d3cold)
        *depth = DeviceWakeDepthD3cold;
    else if (pmc & (1u << 14))
        *depth = DeviceWakeDepthD3hot;
    else if (pmc & (1u << 13))
        *depth = DeviceWakeDepthD2;
    else if (pmc & (1u << 12))
        *depth = DeviceWakeDepthD1;
    else if (pmc & (1u << 11))
        *depth = DeviceWakeDepthD0;
    else
        *depth = DeviceWakeDepthNotWakeable;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI get_d3cold_capability(PVOID, PBOOLEAN supported)
{
    *supported = g_platform_d3cold;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI get_bus_driver_d3cold_support(PVOID, PBOOLEAN supported)
{
    *supported = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI get_last_transition_status(PVOID context, PD3COLD_LAST_TRANSITION_STATUS status)
{
    PciFunction f;
    const bool known = pci_record(static_cast<PDEVICE_OBJECT>(context), &f);
    *status = !known || f.dstate != PowerDeviceD3 ? LastDStateTransitionStatusUnknown
              : f.last_was_d3cold               ? LastDStateTransitionD3cold
                                                : LastDStateTransitionD3hot;
    return STATUS_SUCCESS;
}

} // namespace

void fill_d3cold_interface(PDEVICE_OBJECT pdo, PD3COLD_SUPPORT_INTERFACE out)
{
    out->Size = sizeof *out;
    out->Version = D3COLD_SUPPORT_INTERFACE_VERSION;
    out->Context = pdo;
    out->SetD3ColdSupport = set_d3cold_support;
    out->GetIdleWakeInfo = get_idle_wake_info;
    out->GetD3ColdCapability = get_d3cold_capability;
    out->GetBusDriverD3ColdSupport = get_bus_driver_d3cold_support;
    out->GetLastTransitionStatus = get_last_transition_status;
}

NTSTATUS pci_power(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (sp->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return wait_wake(pdo, irp);
    case IRP_MN_SET_POWER:
        if (sp->Parameters.Power.Type == DevicePowerState) {
            if (injected_failure(sp->Parameters.Power.State.DeviceState, &status))
                break;
            set_device_power(pdo, sp->Parameters.Power.State.DeviceState);
            PoSetPowerState(pdo, DevicePowerState, sp->Parameters.Power.State);
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace ntsim::pnp

namespace ntsim::power {

void set_platform_d3cold(bool supported) { pnp::g_platform_d3cold = supported; }
void set_platform_wake(bool supported) { pnp::g_platform_wake = supported; }

void fail_device_power(DEVICE_POWER_STATE state, NTSTATUS status, unsigned count)
{
    if (state <= PowerDeviceUnspecified || state >= PowerDeviceMaximum)
        return;
    std::lock_guard<std::mutex> guard(pnp::g_fail_lock);
    pnp::g_fail[state] = {status, count};
}

size_t failed_device_power()
{
    std::lock_guard<std::mutex> guard(pnp::g_fail_lock);
    return pnp::g_failed;
}

void clear_device_power_failures()
{
    std::lock_guard<std::mutex> guard(pnp::g_fail_lock);
    for (pnp::DevicePowerFailure& f : pnp::g_fail)
        f = {};
    pnp::g_failed = 0;
}

void pme(uint32_t bdf)
{
    // The machine calls with its lock held: complete the request from a worker.
    core().queue_work([bdf] {
        PDEVICE_OBJECT pdo = pnp::pci_pdo_of_bdf(bdf);
        PIRP irp = nullptr;
        // Taken only when its cancel routine can still be cleared: otherwise the
        // cancel routine owns it.
        pnp::pci_update(pdo, [&](pnp::PciFunction& f) {
            if (f.wait_wake && IoSetCancelRoutine(f.wait_wake, nullptr)) {
                irp = f.wait_wake;
                f.wait_wake = nullptr;
            }
        });
        if (!irp)
            return;  // not armed, or being cancelled
        pnp::arm_pme(bdf, false);
        // The system's return to S0 is queued before the request completes, so
        // whoever the completion wakes finds it under way.
        wake_system();
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
}

} // namespace ntsim::power
