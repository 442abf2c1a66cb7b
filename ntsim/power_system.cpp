// System power transitions: S-IRPs to every started device stack, children
// before parents when going to sleep and parents first when waking, each waited
// for on the PnP thread. A query refused by one stack cancels the transition:
// the stacks already queried get SET_POWER of the working state.
#include <algorithm>
#include <atomic>

#include "core.h"
#include "pnp_internal.h"
#include "power_host.h"

namespace ntsim::power {

namespace {

std::atomic<SYSTEM_POWER_STATE> g_state{PowerSystemWorking};
std::atomic<bool> g_main_power_removed{false};
std::atomic<NTSTATUS> g_refused_query{STATUS_SUCCESS};

// The system power state context every S-IRP carries: the state asked for, the
// state the system enters and the one it is in. A shutdown that ends in
// hibernation (the fast start-up's hybrid shutdown: S4 with the shutdown-off
// action) asks for S5 and enters S4.
ULONG state_context(SYSTEM_POWER_STATE state, POWER_ACTION action)
{
    SYSTEM_POWER_STATE_CONTEXT c{};
    c.TargetSystemState =
        state == PowerSystemHibernate && action == PowerActionShutdownOff ? PowerSystemShutdown : state;
    c.EffectiveSystemState = state;
    c.CurrentSystemState = g_state.load();
    return c.ContextAsUlong;
}

NTSTATUS send_system(pnp::Node* n, UCHAR minor, SYSTEM_POWER_STATE state, POWER_ACTION action)
{
    const ULONG context = state_context(state, action);
    return pnp::send_irp(n->pdo, IRP_MJ_POWER, minor, [state, action, context](IO_STACK_LOCATION& sp) {
               sp.Parameters.Power.SystemPowerStateContext.ContextAsUlong = context;
               sp.Parameters.Power.Type = SystemPowerState;
               sp.Parameters.Power.State.SystemState = state;
               sp.Parameters.Power.ShutdownType = action;
           }).status;
}

NTSTATUS transition(SYSTEM_POWER_STATE state, POWER_ACTION action)
{
    std::vector<pnp::Node*> nodes;
    {
        std::lock_guard<std::mutex> guard(pnp::tree_lock());
        nodes = pnp::started_post_order();
    }
    if (state == PowerSystemWorking) {
        std::reverse(nodes.begin(), nodes.end());
        g_state = PowerSystemWorking;
        g_main_power_removed = false;
        for (pnp::Node* n : nodes)
            send_system(n, IRP_MN_SET_POWER, state, action);
        return STATUS_SUCCESS;
    }
    for (size_t i = 0; i < nodes.size(); i++) {
        NTSTATUS status = send_system(nodes[i], IRP_MN_QUERY_POWER, state, action);
        // Another driver of the system, queried last, refuses.
        if (NT_SUCCESS(status) && i + 1 == nodes.size())
            status = g_refused_query.exchange(STATUS_SUCCESS);
        if (!NT_SUCCESS(status)) {
            for (size_t j = 0; j <= i; j++)
                send_system(nodes[j], IRP_MN_SET_POWER, PowerSystemWorking, PowerActionNone);
            return status;
        }
    }
    g_main_power_removed = state >= PowerSystemSleeping3;
    for (pnp::Node* n : nodes)
        send_system(n, IRP_MN_SET_POWER, state, action);
    g_state = state;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS set_system_state(SYSTEM_POWER_STATE state, POWER_ACTION action)
{
    NTSTATUS status = STATUS_SUCCESS;
    pnp::run_sync([&] { status = transition(state, action); });
    return status;
}

SYSTEM_POWER_STATE system_state() { return g_state; }

void refuse_next_query(NTSTATUS status) { g_refused_query = status; }

bool sleep_removes_main_power() { return g_main_power_removed; }

void wake_system()
{
    if (g_state == PowerSystemWorking)
        return;
    pnp::post([] {
        if (g_state != PowerSystemWorking)
            transition(PowerSystemWorking, PowerActionNone);
    });
}

} // namespace ntsim::power
