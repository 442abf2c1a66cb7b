// Work items that each keep one of the kernel's worker threads busy, so that a test can
// hold a work item of its driver in the queue for as long as it needs to look at it.
#pragma once

#include <memory>
#include <vector>

#include <nt/kernel.h>

namespace ntsim_test {

// Work items that each keep a worker thread busy until released. They are queued one
// by one until one is left in the queue: with every worker busy the clock moves on
// before it starts, as on a system whose worker threads are all occupied. That last
// item then stays queued for as long as the test holds the others, whatever the host's
// scheduling of the worker threads.
class BusyWorkers {
public:
    explicit BusyWorkers(PDEVICE_OBJECT device) : device_(device)
    {
        KeInitializeEvent(&release_, NotificationEvent, FALSE);
    }

    // The item left waiting in the queue; nullptr if the workers never ran out.
    PIO_WORKITEM queue_until_one_waits()
    {
        for (int i = 0; i < kMostItems; i++) {
            holders_.push_back(std::make_unique<Holder>());
            Holder& h = *holders_.back();
            KeInitializeEvent(&h.started, NotificationEvent, FALSE);
            h.release = &release_;
            h.item = IoAllocateWorkItem(device_);
            IoQueueWorkItem(h.item, hold_worker, DelayedWorkQueue, &h);
            LARGE_INTEGER probe{};
            probe.QuadPart = -10000;
            if (KeWaitForSingleObject(&h.started, Executive, KernelMode, FALSE, &probe) == STATUS_TIMEOUT)
                return h.item;
        }
        return nullptr;
    }

    // How often the routine of the item left waiting has run.
    int runs_of_waiting_item() const { return holders_.back()->runs; }

    // Lets every item run to its end and frees them all.
    void release()
    {
        KeSetEvent(&release_, IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER settle{};
        settle.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &settle); // every routine has returned
        for (auto& h : holders_)
            IoFreeWorkItem(h->item);
    }

private:
    static constexpr int kMostItems = 256; // far above the kernel's worker threads

    struct Holder {
        KEVENT started;
        PKEVENT release = nullptr;
        PIO_WORKITEM item = nullptr;
        int runs = 0;
    };

    static VOID NTAPI hold_worker(PDEVICE_OBJECT, PVOID context)
    {
        auto h = static_cast<Holder*>(context);
        h->runs++;
        KeSetEvent(&h->started, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(h->release, Executive, KernelMode, FALSE, nullptr);
    }

    PDEVICE_OBJECT device_;
    KEVENT release_;
    std::vector<std::unique_ptr<Holder>> holders_;
};

} // namespace ntsim_test
