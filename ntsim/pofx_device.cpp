// The power framework: device registrations (V1, V2 and V3 records), component
// activation references, the active/idle conditions and F-states of components,
// whether the device as a whole needs power, and directed power transitions.
//
// Rules where the framework leaves room (each pinned by a test in pofx_*_test):
// - Before PoFxStartDevicePowerManagement every component counts as active and
//   the device as powered, whatever the references; afterwards a component with
//   no activation reference goes idle.
// - A component going idle gets ComponentIdleConditionCallback; once the driver
//   completes it (PoFxCompleteIdleCondition) the component is sent to its deepest
//   idle state (ComponentIdleStateCallback, completed by PoFxCompleteIdleState).
// - When every component is idle and in its idle state, the device gets
//   DevicePowerNotRequiredCallback (completed by PoFxCompleteDevicePowerNotRequired).
// - A reference taken on an idle component first asks for device power
//   (DevicePowerRequiredCallback, answered by PoFxReportDevicePoweredOn), then
//   brings the component to F0, then reports it active.
// - Callbacks run on the thread whose call made them due, at its IRQL; with
//   PO_FX_FLAG_ASYNC_ONLY they run on a worker thread. PO_FX_FLAG_BLOCKING makes
//   PoFxActivateComponent wait (PASSIVE_LEVEL only) until the component is active.
// - Availability: records V1 from Windows 8 (6.2), V2 from 8.1 (6.3), V3 and
//   PoFxCompleteDirectedPowerDown from Windows 10 build 18364.
#include "pofx_host.h"

#include <map>
#include <mutex>

#include "core.h"
#include "io_internal.h"
#include "power_internal.h"

// Drives the components and the power of a device by callbacks to its driver, with one state
// machine per registered handle. A PoFx call that changes what is due does so under g_lock and
// then calls advance, which asks next_step for the next callback and runs it with the lock
// released. The driver's completion call changes the state again and so leads to the following
// step. The changed event wakes threads that wait for a component or for a directed power down.
// directed_power_down and directed_power_up work beside this loop and call the driver themselves.
struct POHANDLE__ {
    PDEVICE_OBJECT pdo = nullptr;
    // The driver current at registration; its scope is entered around each callback.
    PDRIVER_OBJECT owner = nullptr;
    ULONG version = 0;
    ULONGLONG flags = 0;
    PPO_FX_COMPONENT_ACTIVE_CONDITION_CALLBACK active_condition = nullptr;
    PPO_FX_COMPONENT_IDLE_CONDITION_CALLBACK idle_condition = nullptr;
    PPO_FX_COMPONENT_IDLE_STATE_CALLBACK idle_state = nullptr;
    PPO_FX_DEVICE_POWER_REQUIRED_CALLBACK power_required = nullptr;
    PPO_FX_DEVICE_POWER_NOT_REQUIRED_CALLBACK power_not_required = nullptr;
    PPO_FX_DIRECTED_POWER_UP_CALLBACK directed_up = nullptr;
    PPO_FX_DIRECTED_POWER_DOWN_CALLBACK directed_down = nullptr;
    ULONG directed_timeout_s = 0;
    PVOID context = nullptr;

    // A component with no references gets its idle condition, then its idle state; the way back is
    // F0, then the active condition. Each pending flag holds back further callbacks for that
    // component until the driver completes the last one.
    struct Component {
        ULONG refs = 0;
        bool told_idle = false;       // idle condition callback sent (active condition since not)
        bool idle_pending = false;    // waiting for PoFxCompleteIdleCondition
        ULONG fstate = 0;
        // The state asked for in the pending callback; it becomes fstate when the driver completes
        // it.
        ULONG fstate_target = 0;
        bool fstate_pending = false;  // waiting for PoFxCompleteIdleState
        // Index of the last idle state, 0 when the component has F0 alone.
        ULONG deepest = 0;
        bool wake = false;
    };
    std::vector<Component> components;
    bool started = false;
    ntsim::pofx::DevicePower power = ntsim::pofx::DevicePower::Required;
    bool directed_down_pending = false;
    bool directed_off = false;
    bool advancing = false;  // a thread is driving the state machine
    bool again = false;      // something changed while it was
    KEVENT changed;
};

namespace ntsim::pofx {

namespace {

// Guards g_handles and the changing state of all handles. It is not held while a driver callback
// runs.
std::mutex g_lock;
std::map<POHANDLE, PDEVICE_OBJECT> g_handles;

using Step = std::function<void()>;

// Picks the next callback the framework owes the driver (lock held); empty when none.
Step next_step(POHANDLE h)
{
    using C = POHANDLE__::Component;
    // Before the start every component wants to be active, so nothing goes idle while the driver
    // is still setting up.
    const auto wants_active = [h](const C& c) { return !h->started || c.refs > 0; };
    bool any_wants_active = false;
    for (const C& c : h->components)
        any_wants_active = any_wants_active || wants_active(c);

    // Device power comes before any component change. The driver is asked only from NotRequired;
    // in both pending states its answer has to arrive first.
    if (any_wants_active && h->power != DevicePower::Required) {
        if (h->power != DevicePower::NotRequired)
            return {};  // wait for the driver's answer
        // The state is marked before the callback runs, so neither another pass nor an immediate
        // answer from inside it finds the old value.
        h->power = DevicePower::RequiredPending;
        return [h] { h->power_required(h->context); };
    }
    for (ULONG i = 0; i < h->components.size(); i++) {
        C& c = h->components[i];
        if (c.fstate_pending || c.idle_pending)
            continue;
        if (wants_active(c)) {
            // F0 must be reached before the active condition is reported: a component in F2 gets
            // idle_state(0), and active_condition only after its completion.
            if (c.fstate != 0) {
                c.fstate_pending = true;
                c.fstate_target = 0;
                return [h, i] { h->idle_state(h->context, i, 0); };
            }
            if (c.told_idle) {
                c.told_idle = false;
                return [h, i] { h->active_condition(h->context, i); };
            }
        } else if (!c.told_idle) {
            c.told_idle = true;
            c.idle_pending = true;
            return [h, i] { h->idle_condition(h->context, i); };
        } else if (c.fstate != c.deepest) {
            // A component with one idle state has deepest 0 and does not come here; its idle
            // condition is enough.
            c.fstate_pending = true;
            c.fstate_target = c.deepest;
            return [h, i, deepest = c.deepest] { h->idle_state(h->context, i, deepest); };
        }
    }
    if (any_wants_active || !h->started || h->power != DevicePower::Required)
        return {};
    // The loop above may have skipped pending components, so all are checked again: one unfinished
    // component keeps the device powered.
    for (const C& c : h->components)
        if (c.fstate_pending || c.idle_pending || c.fstate != c.deepest)
            return {};
    h->power = DevicePower::NotRequiredPending;
    return [h] { h->power_not_required(h->context); };
}

// Runs the callbacks now due, one at a time; a change made meanwhile (by the
// callbacks themselves or by another thread) is picked up before returning.
void advance(POHANDLE h)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // One thread at a time runs the callbacks. A completion called from inside a callback
        // lands here too, so it leaves a mark and returns instead of recursing.
        if (h->advancing) {
            h->again = true;
            return;
        }
        h->advancing = true;
    }
    for (;;) {
        Step step;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            step = next_step(h);
            if (!step) {
                if (h->again) {
                    h->again = false;
                    continue;
                }
                // Cleared under the lock that covered the last look, so a later change finds no
                // one advancing and starts its own run.
                h->advancing = false;
                break;
            }
        }
        io::DriverScope scope(h->owner);
        step();
        KeSetEvent(&h->changed, IO_NO_INCREMENT, FALSE);
    }
    KeSetEvent(&h->changed, IO_NO_INCREMENT, FALSE);
}

// The flag holds for this call only: the completion calls use advance directly and may run the
// next callback on their caller's thread.
void advance_as(POHANDLE h, ULONG flags)
{
    if (flags & PO_FX_FLAG_ASYNC_ONLY)
        core().queue_work([h] { advance(h); });
    else
        advance(h);
}

// Looks a handle up for `call`; a verifier failure when it is not registered.
POHANDLE live(const char* call, POHANDLE h)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_handles.count(h)) {
        enter(call).fail("handle " + hex(h) + " is not a registered power-framework device");
        return nullptr;
    }
    return h;
}

// The vector does not grow after registration, so the pointer stays good for as long as the handle
// is registered. Null means the index was out of range and has been reported.
POHANDLE__::Component* component(const char* call, POHANDLE h, ULONG index)
{
    if (index >= h->components.size()) {
        enter(call).fail("component " + std::to_string(index) + " out of range (" +
                         std::to_string(h->components.size()) + " registered)");
        return nullptr;
    }
    return &h->components[index];
}

// Waits until `done` holds (lock taken around each test).
template <typename Pred>
void wait_until(POHANDLE h, Pred done)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (done())
                return;
            // Cleared before the lock is released; clearing it later could wipe out the signal for
            // a change this test had not seen.
            KeClearEvent(&h->changed);
        }
        KeWaitForSingleObject(&h->changed, Executive, KernelMode, FALSE, nullptr);
    }
}

template <typename Record>
void copy_callbacks(POHANDLE h, const Record* r)
{
    h->active_condition = r->ComponentActiveConditionCallback;
    h->idle_condition = r->ComponentIdleConditionCallback;
    h->idle_state = r->ComponentIdleStateCallback;
    h->power_required = r->DevicePowerRequiredCallback;
    h->power_not_required = r->DevicePowerNotRequiredCallback;
    h->context = r->DeviceContext;
}

template <typename Component>
bool copy_components(POHANDLE h, ULONG count, const Component* components)
{
    for (ULONG i = 0; i < count; i++) {
        if (components[i].IdleStateCount == 0 || !components[i].IdleStates)
            return false;
        POHANDLE__::Component c;
        // F-states count from 0, so three idle states make F2 the deepest.
        c.deepest = components[i].IdleStateCount - 1;
        h->components.push_back(c);
    }
    return true;
}

} // namespace

// Copies a snapshot for the caller; out stays untouched when the PDO is not registered. A
// component is shown as active until its idle condition goes out, whatever its references.
bool view(PDEVICE_OBJECT pdo, DeviceView* out)
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& [h, owner] : g_handles) {
        if (owner != pdo)
            continue;
        out->version = h->version;
        out->started = h->started;
        out->power = h->power;
        out->components.clear();
        for (const auto& c : h->components)
            out->components.push_back({c.refs, !c.told_idle, c.fstate, c.wake});
        return true;
    }
    return false;
}

static POHANDLE handle_of(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& [h, owner] : g_handles)
        if (owner == pdo)
            return h;
    return nullptr;
}

// Works only for a V3 registration with its directed callback and the DFX flag; it calls the
// callback, then waits for PoFxCompleteDirectedPowerDown or the timeout.
NTSTATUS directed_power_down(PDEVICE_OBJECT pdo)
{
    Call c = enter("directed power down");
    POHANDLE h = handle_of(pdo);
    if (!h || h->version < PO_FX_VERSION_V3 || !h->directed_down || !(h->flags & PO_FX_DEVICE_FLAG_DFX_FLAGS))
        return STATUS_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Set before the callback, because the driver may complete the request from inside it.
        h->directed_down_pending = true;
        KeClearEvent(&h->changed);
    }
    {
        io::DriverScope scope(h->owner);
        h->directed_down(h->context, 0);
    }
    LARGE_INTEGER timeout;
    // A negative value is a relative time in units of 100 ns: 5 seconds give -50000000.
    timeout.QuadPart = -static_cast<LONGLONG>(h->directed_timeout_s ? h->directed_timeout_s : 1) * 10000000LL;
    // The event is also set by advance, so a wake proves nothing and the flag decides.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (!h->directed_down_pending)
                break;
        }
        if (KeWaitForSingleObject(&h->changed, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            c.fail("the driver did not call PoFxCompleteDirectedPowerDown within " +
                   std::to_string(h->directed_timeout_s) + " s");
            return STATUS_IO_TIMEOUT;
        }
        // Cleared before the flag is tested again. The completion resets the flag before it sets
        // the event, so a signal lost here is still seen in the flag.
        KeClearEvent(&h->changed);
    }
    return STATUS_SUCCESS;
}

// Valid only after a completed directed power down. It returns when the callback does; the device
// counts as powered once the driver reports it.
NTSTATUS directed_power_up(PDEVICE_OBJECT pdo)
{
    POHANDLE h = handle_of(pdo);
    if (!h || h->version < PO_FX_VERSION_V3 || !h->directed_up)
        return STATUS_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!h->directed_off)
            return STATUS_INVALID_DEVICE_STATE;
        h->directed_off = false;
        h->power = DevicePower::RequiredPending; // until PoFxReportDevicePoweredOn
    }
    io::DriverScope scope(h->owner);
    h->directed_up(h->context, 0);
    return STATUS_SUCCESS;
}

size_t check_unload(PDRIVER_OBJECT driver)
{
    std::vector<POHANDLE> left;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (auto& [h, pdo] : g_handles)
            if (h->owner == driver)
                left.push_back(h);
    }
    for (POHANDLE h : left)
        enter("DriverUnload").fail("power-framework registration of device " + hex(h->pdo) + " still alive");
    return left.size();
}

// Deletes every registration without telling the drivers, so no handle given out before may be
// used again.
void reset()
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& [h, pdo] : g_handles)
        delete h;
    g_handles.clear();
}

} // namespace ntsim::pofx

using namespace ntsim;
using namespace ntsim::pofx;

extern "C" {

NTSTATUS NTAPI PoFxRegisterDevice(PDEVICE_OBJECT Pdo, PPO_FX_DEVICE Device, POHANDLE* Handle)
{
    Call c = enter("PoFxRegisterDevice");
    if (c.irql() != PASSIVE_LEVEL)
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not PASSIVE_LEVEL");
    if (!Pdo || !Device || !Handle)
        return STATUS_INVALID_PARAMETER;
    const ULONG version = Device->Version;
    if ((version == PO_FX_VERSION_V2 && !power::routine_available(6, 3, 0)) ||
        (version == PO_FX_VERSION_V3 && !power::routine_available(10, 0, 18364)) || version < PO_FX_VERSION_V1 ||
        version > PO_FX_VERSION_V3)
        return STATUS_INVALID_PARAMETER;
    auto h = new POHANDLE__;
    h->pdo = Pdo;
    h->owner = io::current_driver();
    h->version = version;
    bool ok;
    if (version == PO_FX_VERSION_V1) {
        auto* r = reinterpret_cast<PPO_FX_DEVICE_V1>(Device);
        copy_callbacks(h, r);
        ok = r->ComponentCount > 0 && copy_components(h, r->ComponentCount, r->Components);
    } else if (version == PO_FX_VERSION_V2) {
        copy_callbacks(h, Device);
        h->flags = Device->Flags;
        ok = Device->ComponentCount > 0 && copy_components(h, Device->ComponentCount, Device->Components);
    } else {
        auto* r = reinterpret_cast<PPO_FX_DEVICE_V3>(Device);
        copy_callbacks(h, r);
        h->flags = r->Flags;
        h->directed_up = r->DirectedPowerUpCallback;
        h->directed_down = r->DirectedPowerDownCallback;
        h->directed_timeout_s = r->DirectedFxTimeoutInSeconds;
        ok = r->ComponentCount > 0 && copy_components(h, r->ComponentCount, r->Components);
    }
    // These five callbacks are required because the steps from next_step call them without a test.
    // The directed ones may be missing; the directed functions then return STATUS_NOT_SUPPORTED.
    if (!ok || !h->active_condition || !h->idle_condition || !h->idle_state || !h->power_required ||
        !h->power_not_required) {
        delete h;
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // One registration per PDO. Check and insertion share one hold of the lock, so two calls
        // at once can't both succeed.
        for (auto& [other, pdo] : g_handles)
            if (pdo == Pdo) {
                delete h;
                return STATUS_INVALID_DEVICE_STATE;
            }
        KeInitializeEvent(&h->changed, NotificationEvent, FALSE);
        g_handles[h] = Pdo;
    }
    *Handle = h;
    return STATUS_SUCCESS;
}

VOID NTAPI PoFxStartDevicePowerManagement(POHANDLE Handle)
{
    if (!live("PoFxStartDevicePowerManagement", Handle))
        return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // From here on components without references become idle, and the first callbacks may run
        // before this function returns.
        Handle->started = true;
    }
    advance(Handle);
}

VOID NTAPI PoFxUnregisterDevice(POHANDLE Handle)
{
    Call c = enter("PoFxUnregisterDevice");
    if (c.irql() != PASSIVE_LEVEL)
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not PASSIVE_LEVEL");
    if (!live("PoFxUnregisterDevice", Handle))
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    g_handles.erase(Handle);
    // The record is freed at once, so other calls, waits and queued work on this handle have to be
    // over.
    delete Handle;
}

VOID NTAPI PoFxActivateComponent(POHANDLE Handle, ULONG Component, ULONG Flags)
{
    Call c = enter("PoFxActivateComponent");
    if (!live("PoFxActivateComponent", Handle))
        return;
    POHANDLE__::Component* comp = component("PoFxActivateComponent", Handle, Component);
    if (!comp)
        return;
    if ((Flags & PO_FX_FLAG_BLOCKING) && c.irql() != PASSIVE_LEVEL) {
        c.fail("PO_FX_FLAG_BLOCKING at IRQL " + std::to_string(c.irql()));
        // The call goes on without waiting, since blocking is accepted here at PASSIVE_LEVEL
        // alone.
        Flags &= ~PO_FX_FLAG_BLOCKING;
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Every reference counts, but once management has started only the step from 0 to 1 can
        // make a callback due.
        comp->refs++;
    }
    advance_as(Handle, Flags);
    if (Flags & PO_FX_FLAG_BLOCKING)
        wait_until(Handle, [comp] { return !comp->told_idle && comp->fstate == 0 && !comp->fstate_pending; });
}

VOID NTAPI PoFxIdleComponent(POHANDLE Handle, ULONG Component, ULONG Flags)
{
    if (!live("PoFxIdleComponent", Handle))
        return;
    POHANDLE__::Component* comp = component("PoFxIdleComponent", Handle, Component);
    if (!comp)
        return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // refs is unsigned, so a decrement at zero would wrap to a huge count.
        if (comp->refs == 0) {
            enter("PoFxIdleComponent").fail("component " + std::to_string(Component) + " has no activation reference to drop");
            return;
        }
        comp->refs--;
    }
    advance_as(Handle, Flags);
}

VOID NTAPI PoFxSetComponentWake(POHANDLE Handle, ULONG Component, BOOLEAN WakeHint)
{
    if (!live("PoFxSetComponentWake", Handle))
        return;
    if (POHANDLE__::Component* comp = component("PoFxSetComponentWake", Handle, Component)) {
        std::lock_guard<std::mutex> guard(g_lock);
        // Kept for view alone; no step depends on it.
        comp->wake = WakeHint != FALSE;
    }
}

VOID NTAPI PoFxCompleteIdleState(POHANDLE Handle, ULONG Component)
{
    if (!live("PoFxCompleteIdleState", Handle))
        return;
    POHANDLE__::Component* comp = component("PoFxCompleteIdleState", Handle, Component);
    if (!comp)
        return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!comp->fstate_pending) {
            enter("PoFxCompleteIdleState").fail("no idle-state change of component " + std::to_string(Component) +
                                                " is pending");
            return;
        }
        comp->fstate_pending = false;
        // The state asked for is taken over even if the wish has changed since: a reference taken
        // on the way to F2 ends in F2 first, and advance then asks for F0.
        comp->fstate = comp->fstate_target;
    }
    advance(Handle);
}

VOID NTAPI PoFxCompleteIdleCondition(POHANDLE Handle, ULONG Component)
{
    if (!live("PoFxCompleteIdleCondition", Handle))
        return;
    POHANDLE__::Component* comp = component("PoFxCompleteIdleCondition", Handle, Component);
    if (!comp)
        return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!comp->idle_pending) {
            enter("PoFxCompleteIdleCondition").fail("no idle condition of component " + std::to_string(Component) +
                                                    " is pending");
            return;
        }
        // told_idle stays set, so a component referenced meanwhile gets its active condition next,
        // and one without references goes on to its deepest state.
        comp->idle_pending = false;
    }
    advance(Handle);
}

VOID NTAPI PoFxReportDevicePoweredOn(POHANDLE Handle)
{
    if (!live("PoFxReportDevicePoweredOn", Handle))
        return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Ends the wait begun by next_step or by directed_power_up; components held back for power
        // can then go to F0.
        Handle->power = DevicePower::Required;
    }
    advance(Handle);
}

VOID NTAPI PoFxCompleteDevicePowerNotRequired(POHANDLE Handle)
{
    if (!live("PoFxCompleteDevicePowerNotRequired", Handle))
        return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (Handle->power != DevicePower::NotRequiredPending) {
            enter("PoFxCompleteDevicePowerNotRequired").fail("no device-power-not-required notice is pending");
            return;
        }
        Handle->power = DevicePower::NotRequired;
    }
    advance(Handle);
}

VOID NTAPI PoFxCompleteDirectedPowerDown(POHANDLE Handle)
{
    if (!live("PoFxCompleteDirectedPowerDown", Handle))
        return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!Handle->directed_down_pending) {
            enter("PoFxCompleteDirectedPowerDown").fail("no directed power down is pending");
            return;
        }
        Handle->directed_down_pending = false;
        Handle->directed_off = true;
    }
    // Set after the flag has changed, as the waiting thread tests the flag when it wakes.
    KeSetEvent(&Handle->changed, IO_NO_INCREMENT, FALSE);
}

} // extern "C"
