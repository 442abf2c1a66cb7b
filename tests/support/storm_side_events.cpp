// The storm's side events and ending (see storm_side_events.h).
#include "storm_side_events.h"

#include <ntsim/pnp_manager.h>
#include <ntsim/power_host.h>
#include <tavrel/pnp_request.h>

#include "storm_run.h"

namespace storm {

// The order of draws is part of what a seed means: the sides first, then the ending, then its idle
// time. Another phase count or one more draw in between gives the same seed another ending.
SideDraw::SideDraw(uint64_t seed, size_t phases)
{
    Random r(seed ^ 0x51DE5EEDC0FFEEull);
    // Adding 1 skips Side::none: a draw of 2 gives 3, query_stop. A new Side needs the 4 raised
    // and a text in name().
    for (size_t i = 0; i < phases; i++)
        sides.push_back(r.chance(50) ? Side::none : Side(1 + r.below(4)));
    // Of ten values, 0 to 5 leave the reader in place, 6 and 7 remove it in order, 8 and 9 by
    // surprise.
    const uint64_t end = r.below(10);
    ending = end < 6 ? Ending::none : end < 8 ? Ending::removal : Ending::surprise_removal;
    ending_idle_ms = unsigned(r.below(3000));
}

std::string SideDraw::name(Side s)
{
    // Indexed by the Side's value, so the texts keep the enum's order.
    static const char* const names[] = {"", "sleep refused", "D3 request fails", "stop queried and cancelled",
                                        "removal queried and cancelled"};
    return s == Side::none ? std::string() : std::string(" [") + names[int(s)] + "]";
}

std::string SideDraw::describe_ending() const
{
    if (ending == Ending::none)
        return "";
    return std::string(", ends by ") + (ending == Ending::removal ? "removal" : "surprise removal") + " after " +
           std::to_string(ending_idle_ms) + " ms idle";
}

namespace {

// A stop or removal the PnP manager queries at the top of the reader's stack and then
// cancels, as when another driver of the tree refused it.
std::string query_and_cancel(PDEVICE_OBJECT pdo, UCHAR query, UCHAR cancel, Random& r)
{
    // The reference keeps the top device object valid across both requests and the wait between
    // them.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    // The query's answer is dropped, since the cancel follows whether or not the stack agreed;
    // only the cancel's status decides.
    pnp_test::send_pnp(top, query);
    Run::delay_ms(ULONG(1 + r.below(200)));
    const pnp_test::Answer cancelled = pnp_test::send_pnp(top, cancel);
    ObDereferenceObject(top);
    if (cancelled.status == STATUS_SUCCESS)
        return "";
    return "the cancel of a queried " + std::string(query == IRP_MN_QUERY_STOP_DEVICE ? "stop" : "removal") +
           " failed: " + std::to_string(cancelled.status);
}

} // namespace

std::string side_event(Side side, PDEVICE_OBJECT pdo, Random& r)
{
    Run::delay_ms(ULONG(1 + r.below(300)));
    switch (side) {
    case Side::sleep_refused:
        // Armed before the sleep is asked for, so success below means the refusal did not hold the
        // system back.
        ntsim::power::refuse_next_query(STATUS_UNSUCCESSFUL);
        if (ntsim::power::set_system_state(PowerSystemSleeping3) == STATUS_SUCCESS)
            return "the system slept although a driver refused";
        return "";
    case Side::d3_fails:
        // This only arms the failure; it strikes when a D3 request comes, and side_done() finds
        // out whether one did.
        ntsim::power::fail_device_power(PowerDeviceD3, STATUS_UNSUCCESSFUL);
        return "";
    case Side::query_stop:
        return query_and_cancel(pdo, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, r);
    case Side::query_remove:
        return query_and_cancel(pdo, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, r);
    default:
        return "";
    }
}

bool side_done(Side side, size_t d3_failures_before)
{
    if (side != Side::d3_fails)
        return false;
    // A count of 0 disarms it, before the counter is read: with 2 failures at the phase's start
    // and 3 now, the result is true.
    ntsim::power::fail_device_power(PowerDeviceD3, STATUS_UNSUCCESSFUL, 0);
    return ntsim::power::failed_device_power() != d3_failures_before;
}

std::string remove_reader(Ending ending, PDEVICE_OBJECT pdo)
{
    std::string wrong;
    if (ending == Ending::removal) {
        if (ntsim::pnp::remove(pdo) != STATUS_SUCCESS)
            wrong = "the reader's orderly removal failed";
    } else if (ending == Ending::surprise_removal) {
        ntsim::pnp::surprise_remove(pdo);
    }
    // Waited for even after a failed removal, so the caller goes on only once the PnP work has
    // settled.
    ntsim::pnp::wait_idle();
    return wrong;
}

std::string end_reader(const SideDraw& draw, PDEVICE_OBJECT pdo)
{
    Run::delay_ms(draw.ending_idle_ms);
    return remove_reader(draw.ending, pdo);
}

BusyRemoval::BusyRemoval(uint64_t seed, Ending drawn)
{
    Random r(seed ^ 0xB057E3E0DEull);
    // Given SideDraw's six in ten seeds without an ending, about three in ten end busy.
    if (drawn != Ending::none || !r.chance(50))
        return;
    ending = r.chance(50) ? Ending::removal : Ending::surprise_removal;
    delay_ms = unsigned(1 + r.below(400));
}

std::string BusyRemoval::describe() const
{
    if (ending == Ending::none)
        return "";
    return std::string(", ends by ") + (ending == Ending::removal ? "removal" : "surprise removal") + " " +
           std::to_string(delay_ms) + " ms into a busy phase";
}

std::string remove_busy_reader(Ending ending, PDEVICE_OBJECT pdo, bool* refused)
{
    *refused = false;
    // Only an orderly removal starts with a query, so a surprise one leaves *refused false.
    if (ending != Ending::removal)
        return remove_reader(ending, pdo);
    // The state is read after the wait, when a refused query's cancel has run: Started then tells
    // a refusal from a removal that failed halfway, which is reported with its status.
    const NTSTATUS status = ntsim::pnp::remove(pdo);
    ntsim::pnp::wait_idle();
    if (status == STATUS_SUCCESS)
        return "";
    // A refused query was cancelled: the reader serves on.
    *refused = ntsim::pnp::state(pdo) == ntsim::pnp::DeviceState::Started;
    return *refused ? "" : "the reader's orderly removal failed: " + std::to_string(status);
}

} // namespace storm
