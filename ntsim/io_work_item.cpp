// Work items: run a driver routine at PASSIVE_LEVEL on a system worker thread,
// holding a reference to the device until it returns.
#include "core.h"
#include "io_failures.h"
#include "io_state.h"

using namespace ntsim;
using namespace ntsim::io;

static void work_returned(PDRIVER_OBJECT driver);

static void queue(PIO_WORKITEM item, std::function<void(PDEVICE_OBJECT)> run)
{
    PDEVICE_OBJECT device = item->Device;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        auto it = state().work_items.find(item);
        if (it == state().work_items.end()) {
            violation("IoQueueWorkItem", "work item " + hex(item) + " is not allocated");
            return;
        }
        if (it->second.queued) {
            violation("IoQueueWorkItem", "work item " + hex(item) + " queued again before its routine ran");
            return;
        }
        it->second.queued = true;
        state().work_in_flight[device->DriverObject]++;
    }
    core().objects.reference("IoQueueWorkItem", device);
    core().queue_work([item, device, run] {
        {
            std::lock_guard<std::mutex> lock(table_lock());
            auto it = state().work_items.find(item);
            if (it != state().work_items.end())
                it->second.queued = false;
        }
        PDRIVER_OBJECT driver = device->DriverObject;
        {
            DriverScope scope(driver);
            run(device); // may free the work item
        }
        core().objects.dereference("IoQueueWorkItem", device);
        work_returned(driver);
    });
}

// The routine of one of the driver's work items has returned: the last one in flight
// lets an unload that waits for them go on.
static void work_returned(PDRIVER_OBJECT driver)
{
    PKEVENT returned = nullptr;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        IoState& s = state();
        auto it = s.work_in_flight.find(driver);
        if (it != s.work_in_flight.end() && --it->second == 0) {
            s.work_in_flight.erase(it);
            returned = s.work_returned_ready ? &s.work_returned : nullptr;
        }
    }
    if (returned != nullptr)
        KeSetEvent(returned, IO_NO_INCREMENT, FALSE);
}

namespace ntsim::io {

// Windows unloads a driver only once the routines of its queued work items have returned
// (the I/O manager holds their device until then), so a routine may free its own work
// item after it has told the driver it is done.
void wait_for_work_items(PDRIVER_OBJECT driver)
{
    for (;;) {
        PKEVENT returned;
        {
            std::lock_guard<std::mutex> lock(table_lock());
            IoState& s = state();
            if (s.work_in_flight.count(driver) == 0)
                return;
            if (!s.work_returned_ready) {
                KeInitializeEvent(&s.work_returned, NotificationEvent, FALSE);
                s.work_returned_ready = true;
            }
            KeClearEvent(&s.work_returned);
            returned = &s.work_returned;
        }
        KeWaitForSingleObject(returned, Executive, KernelMode, FALSE, nullptr);
    }
}

} // namespace ntsim::io

extern "C" {

PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    if (inject_failure(Allocation::WorkItem))
        return nullptr;
    auto item = new _IO_WORKITEM{DeviceObject};
    std::lock_guard<std::mutex> lock(table_lock());
    state().work_items[item] = WorkItemRecord{DeviceObject->DriverObject, false};
    return item;
}

VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    {
        std::lock_guard<std::mutex> lock(table_lock());
        auto it = state().work_items.find(IoWorkItem);
        if (it == state().work_items.end()) {
            violation("IoFreeWorkItem", "work item " + hex(IoWorkItem) + " is not allocated (freed twice?)");
            return;
        }
        if (it->second.queued) {
            violation("IoFreeWorkItem", "work item " + hex(IoWorkItem) + " freed while it is still queued");
            return;
        }
        state().work_items.erase(it);
    }
    delete IoWorkItem;
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                           PVOID Context)
{
    UNREFERENCED_PARAMETER(QueueType); // one pool of worker threads serves every queue
    queue(IoWorkItem, [WorkerRoutine, Context](PDEVICE_OBJECT device) { WorkerRoutine(device, Context); });
}

VOID NTAPI IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine,
                             WORK_QUEUE_TYPE QueueType, PVOID Context)
{
    UNREFERENCED_PARAMETER(QueueType);
    queue(IoWorkItem,
          [WorkerRoutine, Context, IoWorkItem](PDEVICE_OBJECT device) { WorkerRoutine(device, Context, IoWorkItem); });
}

ULONG NTAPI IoSizeofWorkItem(VOID)
{
    return sizeof(_IO_WORKITEM);
}

} // extern "C"
