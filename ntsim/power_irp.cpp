// Power requests: PoRequestPowerIrp with its completion callback, PoCallDriver,
// PoStartNextPowerIrp, PoSetPowerState and the system-wake mark of an IRP.
//
// Power IRPs are not serialised per device (as since Windows Vista), so
// PoStartNextPowerIrp only checks that it is given a power IRP. A request made
// above PASSIVE_LEVEL is sent from a worker thread, as the power manager sends
// to drivers whose devices are pageable at PASSIVE_LEVEL.
#include <map>
#include <mutex>
#include <set>

#include "core.h"
#include "io_internal.h"
#include "power_host.h"
#include "power_internal.h"

namespace ntsim::power {

namespace {

// Guards both containers below and is not recursive. request_done runs the driver's callback
// before taking it, since that callback may well call PoSetPowerState, which locks it again.
std::mutex g_lock;
std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> g_device_states;
std::set<PIRP> g_system_wake;

// Travels as the completion routine's context from PoRequestPowerIrp to request_done, which
// deletes it.
struct Request {
    PDEVICE_OBJECT device;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
    PDRIVER_OBJECT requester;
};

// Runs the requester's callback, then frees the IRP, so the status block passed to the callback is
// valid only during that call. STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from touching
// the IRP that was just freed.
NTSTATUS NTAPI request_done(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* r = static_cast<Request*>(context);
    if (r->completion) {
        io::DriverScope scope(r->requester);
        r->completion(r->device, r->minor, r->state, r->context, &irp->IoStatus);
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Must precede the free: a later IRP at the same address would otherwise inherit the mark.
        g_system_wake.erase(irp);
    }
    {
        io::DriverScope kernel(nullptr);
        IoFreeIrp(irp);
    }
    delete r;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

DEVICE_POWER_STATE reported_device_state(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_device_states.find(device);
    return it == g_device_states.end() ? PowerDeviceD0 : it->second;
}

void reset()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_device_states.clear();
    g_system_wake.clear();
    clear_device_power_failures();
    refuse_next_query(STATUS_SUCCESS);
    set_platform_wake(true);
}

} // namespace ntsim::power

using namespace ntsim;
using namespace ntsim::power;

extern "C" {

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // Looks at the next stack location, which the caller has prepared for the driver below;
    // PoStartNextPowerIrp looks at the caller's own.
    if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        enter("PoCallDriver").fail("IRP " + hex(Irp) + " is not a power request");
    return IoCallDriver(DeviceObject, Irp);
}

VOID NTAPI PoStartNextPowerIrp(PIRP Irp)
{
    if (!Irp || IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        enter("PoStartNextPowerIrp").fail("IRP " + hex(Irp) + " is not a power request");
}

// Returns the previous state: a first report of D3 returns D0, and a following report of D0
// returns D3. For a system power type it only reads the current system state and records nothing.
POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    POWER_STATE old;
    old.DeviceState = PowerDeviceD0;
    if (Type != DevicePowerState) {
        old.SystemState = system_state();
        return old;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_device_states.find(DeviceObject);
    if (it != g_device_states.end())
        old.DeviceState = it->second;
    g_device_states[DeviceObject] = State.DeviceState;
    return old;
}

NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                 PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    Call c = enter("PoRequestPowerIrp");
    if (c.irql() > DISPATCH_LEVEL)
        c.fail("called above DISPATCH_LEVEL");
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    ObDereferenceObject(top);
    PIRP irp;
    {
        io::DriverScope kernel(nullptr);
        irp = IoAllocateIrp(top->StackSize, FALSE);
    }
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The requester is read here, outside the null driver scope above, so that the callback later
    // runs under the calling driver.
    auto* r = new Request{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context, io::current_driver()};
    // Stays the result if no driver in the stack sets a status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_POWER;
    sp->MinorFunction = MinorFunction;
    // A wait-wake request carries a system state, the lowest one to wake from, in its own
    // parameter member; set and query requests carry a device state.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        sp->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        sp->Parameters.Power.Type = DevicePowerState;
        sp->Parameters.Power.State = PowerState;
        sp->Parameters.Power.ShutdownType = PowerActionNone;
    }
    // Invoked on success, error and cancel alike, so the IRP and the Request are released
    // whichever way the request ends.
    IoSetCompletionRoutine(irp, request_done, r, TRUE, TRUE, TRUE);
    // Stored before sending, because the request may complete inside IoCallDriver and the IRP is
    // then already freed.
    if (Irp)
        *Irp = irp;
    if (c.irql() == PASSIVE_LEVEL) {
        IoCallDriver(top, irp);
    } else {
        core().queue_work([top, irp] { IoCallDriver(top, irp); });
    }
    // The result of IoCallDriver is dropped: callers get STATUS_PENDING even if the request has
    // already finished, and learn the outcome from their completion callback.
    return STATUS_PENDING;
}

BOOLEAN NTAPI PoGetSystemWake(PIRP Irp)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_system_wake.count(Irp) ? TRUE : FALSE;
}

VOID NTAPI PoSetSystemWake(PIRP Irp)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // The mark is kept beside the IRP, keyed by its address, until request_done or reset() removes
    // it.
    g_system_wake.insert(Irp);
}

} // extern "C"
