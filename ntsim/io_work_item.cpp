// Work items: run a driver routine at PASSIVE_LEVEL on a system worker thread,
// holding a reference to the device until it returns.
#include "core.h"
#include "io_failures.h"
#include "io_state.h"

using namespace ntsim;
using namespace ntsim::io;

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
    }
    core().objects.reference("IoQueueWorkItem", device);
    core().queue_work([item, device, run] {
        {
            std::lock_guard<std::mutex> lock(table_lock());
            auto it = state().work_items.find(item);
            if (it != state().work_items.end())
                it->second.queued = false;
        }
        {
            DriverScope scope(device->DriverObject);
            run(device); // may free the work item
        }
        core().objects.dereference("IoQueueWorkItem", device);
    });
}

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
