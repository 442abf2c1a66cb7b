// The PnP thread (one action at a time, at PASSIVE_LEVEL on a system worker) and
// the synchronous requests the PnP and power managers send to device stacks.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "core.h"
#include "io_device.h"
#include "pnp_internal.h"

namespace ntsim::pnp {

namespace {

// Runs PnP actions one after another and sends requests down device stacks as plain calls. post
// queues an action and starts drain on a worker if none is running; run_sync also waits until its
// action has ended. send_irp builds an IRP, hands it to the top of the stack and waits until
// signal_done wakes it; send_pnp adds a record of the removals under way. The rest turns strings
// and string lists into pool blocks or back.
std::mutex g_queue_lock;
std::deque<std::function<void()>> g_queue;
// PDOs whose REMOVE_DEVICE is going down their stack now.
std::mutex g_removing_lock;
std::vector<PDEVICE_OBJECT> g_removing;
// Guarded by g_queue_lock, as is g_pnp_thread. True from the post that starts a drain until that
// drain finds the queue empty.
bool g_draining = false;
Thread* g_pnp_thread = nullptr;

void drain()
{
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> guard(g_queue_lock);
            if (g_queue.empty()) {
                // Cleared under the same lock as the test for empty, so a post is either seen here
                // or starts a new drain.
                g_draining = false;
                g_pnp_thread = nullptr;
                return;
            }
            action = std::move(g_queue.front());
            g_queue.pop_front();
            g_pnp_thread = current_thread();
        }
        // Runs with the lock released, because an action may post.
        action();
    }
}

NTSTATUS NTAPI signal_done(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops completion here, so the IRP remains for send_irp to read and free.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

void post(std::function<void()> action)
{
    std::lock_guard<std::mutex> guard(g_queue_lock);
    g_queue.push_back(std::move(action));
    if (!g_draining) {
        g_draining = true;
        core().queue_work(drain);
    }
}

void run_sync(const std::function<void()>& action)
{
    bool on_pnp_thread;
    {
        std::lock_guard<std::mutex> guard(g_queue_lock);
        on_pnp_thread = g_pnp_thread && g_pnp_thread == current_thread();
    }
    // Waiting for the queue would deadlock, as this thread is the one that empties it.
    if (on_pnp_thread) {
        action();  // already on the PnP thread: part of what runs now
        return;
    }
    Call c = enter("PnP manager");
    if (c.irql() != PASSIVE_LEVEL)
        c.fail("PnP operations are requested at PASSIVE_LEVEL");
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    post([&] {
        action();
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

// The queue is first in, first out, so an empty action ends after all that were posted before it.
// On the PnP thread itself the call returns at once.
void wait_idle()
{
    run_sync([] {});
}

Answer send_irp(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill,
               ULONG_PTR information)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp;
    {
        io::DriverScope kernel(nullptr);  // the request is the system's, not the caller's
        irp = IoAllocateIrp(top->StackSize, FALSE);
    }
    if (!irp) {
        ObDereferenceObject(top);
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    // A driver that does not know the request passes it on with this status untouched, so it is
    // the answer when nobody handles it.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = information;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    std::memset(sp, 0, sizeof *sp);
    sp->MajorFunction = major;
    sp->MinorFunction = minor;
    if (fill)
        fill(*sp);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, signal_done, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const Answer answer{irp->IoStatus.Status, irp->IoStatus.Information};
    {
        io::DriverScope kernel(nullptr);
        IoFreeIrp(irp);
    }
    ObDereferenceObject(top);
    return answer;
}

Answer send_pnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill,
               ULONG_PTR information)
{
    if (minor != IRP_MN_REMOVE_DEVICE)
        return send_irp(pdo, IRP_MJ_PNP, minor, fill, information);
    {
        std::lock_guard<std::mutex> guard(g_removing_lock);
        g_removing.push_back(pdo);
    }
    const Answer answer = send_irp(pdo, IRP_MJ_PNP, minor, fill, information);
    std::lock_guard<std::mutex> guard(g_removing_lock);
    g_removing.erase(std::find(g_removing.begin(), g_removing.end(), pdo));
    return answer;
}

// Looks up the stack from each PDO being removed; a device already detached from it is no longer
// found.
bool removal_in_flight(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(g_removing_lock);
    for (PDEVICE_OBJECT pdo : g_removing)
        for (PDEVICE_OBJECT d = pdo; d; d = d->AttachedDevice)
            if (d == device)
                return true;
    return false;
}

std::vector<std::u16string> split_multi(const WCHAR* multi)
{
    std::vector<std::u16string> out;
    if (!multi)
        return out;
    // An empty string ends the list: A, 0, B, 0, 0 gives A and B.
    for (const WCHAR* p = multi; *p;) {
        std::u16string s(p);
        p += s.size() + 1;
        out.push_back(std::move(s));
    }
    return out;
}

PWCHAR pool_multi(const std::vector<std::u16string>& list)
{
    // One closing null plus each string with its own: AB and C need 1 + 3 + 2 = 6 characters.
    size_t chars = 1;
    for (const auto& s : list)
        chars += s.size() + 1;
    auto* out = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), NT_TAG("PnpI")));
    if (!out)
        return nullptr;
    PWCHAR p = out;
    for (const auto& s : list) {
        std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
        p += s.size();
        *p++ = 0;
    }
    *p = 0;
    return out;
}

PWCHAR pool_text(const std::u16string& text)
{
    auto* out = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, (text.size() + 1) * sizeof(WCHAR), NT_TAG("PnpT")));
    if (out) {
        std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
        out[text.size()] = 0;
    }
    return out;
}

} // namespace ntsim::pnp
