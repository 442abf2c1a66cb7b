// Cancel-safe queues: whichever of cancel and removal comes first takes the IRP;
// the IRP is completed exactly once in every order.
#include <vector>

#include "io_test_driver.h"

namespace {

using io_test::complete;

// The driver's side of a cancel-safe queue: a list under a spin lock.
struct Queue {
    // Embedded by value, so the address that the IoCsq routines hand to each callback lies inside
    // the Queue and can be turned back into it.
    IO_CSQ csq;
    LIST_ENTRY list;
    KSPIN_LOCK lock;
    int cancelled = 0;
};

Queue* queue_of(PIO_CSQ csq)
{
    return CONTAINING_RECORD(csq, Queue, csq);
}

// Runs with the queue's lock held, as remove and peek do: the IoCsq routines call acquire first
// and release afterwards, so the list callbacks take no lock themselves. Adding at the tail while
// peek starts at the head gives arrival order.
VOID NTAPI insert(PIO_CSQ csq, PIRP irp)
{
    InsertTailList(&queue_of(csq)->list, &irp->Tail.Overlay.ListEntry);
}

VOID NTAPI remove(PIO_CSQ, PIRP irp)
{
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
}

PIRP NTAPI peek(PIO_CSQ csq, PIRP irp, PVOID)
{
    PLIST_ENTRY head = &queue_of(csq)->list;
    // A null irp starts the walk at the head, another one continues behind it. The list is
    // circular, so coming back to the head means the end; an empty list's head points to itself
    // and gives nullptr at once.
    PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : head->Flink;
    return next == head ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
}

VOID NTAPI acquire(PIO_CSQ csq, PKIRQL irql)
{
    KeAcquireSpinLock(&queue_of(csq)->lock, irql);
}

VOID NTAPI release(PIO_CSQ csq, KIRQL irql)
{
    KeReleaseSpinLock(&queue_of(csq)->lock, irql);
}

// Called once the IRP is off the list and the lock is released, so completion routines run without
// the spin lock held.
VOID NTAPI complete_cancelled(PIO_CSQ csq, PIRP irp)
{
    queue_of(csq)->cancelled++;
    complete(irp, STATUS_CANCELLED);
}

struct Completion {
    int count = 0;
    NTSTATUS status = STATUS_SUCCESS;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED ends the I/O manager's work on the IRP, which leaves
// it allocated for the test to inspect and free.
NTSTATUS NTAPI count_completion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto c = static_cast<Completion*>(context);
    c->count++;
    c->status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class IoCsqTest : public io_test::IoTest {
protected:
    // A device whose dispatch queues every IRP (cancelling it first when asked to).
    void start()
    {
        // List, lock and callbacks must be ready before the device exists, since its dispatch
        // routine inserts straight away.
        InitializeListHead(&queue_.list);
        KeInitializeSpinLock(&queue_.lock);
        IoCsqInitialize(&queue_.csq, insert, remove, peek, acquire, release, complete_cancelled);
        driver_ = load();
        device_ = add_device(driver_, [this](PDEVICE_OBJECT, PIRP irp) {
            if (cancel_before_insert_) {
                EXPECT_FALSE(IoCancelIrp(irp)); // nothing to call yet: only the Cancel flag is set
            }
            // IoCsqInsertIrp marks the IRP pending itself, which is why STATUS_PENDING is right
            // here without IoMarkIrpPending. That holds even when the Cancel flag was already set
            // and the IRP is completed during the insertion.
            IoCsqInsertIrp(&queue_.csq, irp, use_context_ ? &context_ : nullptr);
            return STATUS_PENDING;
        });
    }

    PIRP send()
    {
        PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irp, count_completion, &done_, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
        return irp;
    }

    void finish(PIRP irp)
    {
        EXPECT_EQ(done_.count, 1);
        IoFreeIrp(irp);
        unload(driver_);
    }

    Queue queue_{};
    IO_CSQ_IRP_CONTEXT context_{};
    bool cancel_before_insert_ = false;
    bool use_context_ = false;
    Completion done_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(IoCsqTest, CancelBeforeInsertCompletesAtInsert)
{
    run([&] {
        cancel_before_insert_ = true;
        start();
        PIRP irp = send();
        EXPECT_EQ(done_.status, STATUS_CANCELLED);
        EXPECT_EQ(queue_.cancelled, 1);
        EXPECT_TRUE(IsListEmpty(&queue_.list));
        EXPECT_EQ(IoCsqRemoveNextIrp(&queue_.csq, nullptr), nullptr);
        finish(irp);
    });
}

TEST_F(IoCsqTest, CancelWhileQueuedRemovesAndCompletesIt)
{
    run([&] {
        use_context_ = true;
        start();
        PIRP irp = send();
        EXPECT_EQ(done_.count, 0);
        EXPECT_TRUE(IoCancelIrp(irp));
        EXPECT_EQ(done_.status, STATUS_CANCELLED);
        // Cancelling cut the tie between context and IRP, so removal by context finds nothing and
        // cannot hand out an IRP that is already completed.
        EXPECT_EQ(context_.Irp, nullptr);
        EXPECT_EQ(IoCsqRemoveIrp(&queue_.csq, &context_), nullptr);
        EXPECT_EQ(IoCsqRemoveNextIrp(&queue_.csq, nullptr), nullptr);
        finish(irp);
    });
}

TEST_F(IoCsqTest, CancelAfterRemovalLeavesTheIrpToItsRemover)
{
    run([&] {
        start();
        PIRP irp = send();
        EXPECT_EQ(IoCsqRemoveNextIrp(&queue_.csq, nullptr), irp);
        EXPECT_FALSE(IoCancelIrp(irp)); // no cancel routine any more
        EXPECT_EQ(done_.count, 0);
        complete(irp, STATUS_SUCCESS);
        EXPECT_EQ(done_.status, STATUS_SUCCESS);
        EXPECT_EQ(queue_.cancelled, 0);
        finish(irp);
    });
}

TEST_F(IoCsqTest, RacingCancelAndRemovalCompleteEachIrpOnce)
{
    run([&] {
        start();
        constexpr int kIrps = 16;
        std::vector<PIRP> irps;
        // Sized up front: completion routines keep pointers to the elements, which a growing
        // vector would move.
        std::vector<Completion> done(kIrps);
        for (int i = 0; i < kIrps; ++i) {
            PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
            IoSetCompletionRoutine(irp, count_completion, &done[i], TRUE, TRUE, TRUE);
            IoCallDriver(device_, irp);
            irps.push_back(irp);
        }
        // A canceller and a remover on two threads, interleaving at DISPATCH_LEVEL locks.
        kernel.start_thread("canceller", [&] {
            // Takes the odd indexes 15, 13, ... 1 from the tail while the remover works from the
            // head, so the two meet inside the queue.
            for (int i = kIrps - 1; i >= 0; i -= 2)
                IoCancelIrp(irps[i]);
        });
        kernel.start_thread("remover", [&] {
            while (PIRP irp = IoCsqRemoveNextIrp(&queue_.csq, nullptr))
                complete(irp, STATUS_SUCCESS);
        });
        LARGE_INTEGER wait{};
        // Negative means relative, in units of 100 ns: 10000 of them are 1 ms, which lets both
        // threads run.
        wait.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        // Completes what neither thread took, so that the counts below are final before the IRPs
        // are freed.
        while (PIRP irp = IoCsqRemoveNextIrp(&queue_.csq, nullptr))
            complete(irp, STATUS_SUCCESS);
        for (int i = 0; i < kIrps; ++i) {
            EXPECT_EQ(done[i].count, 1) << "IRP " << i;
            IoFreeIrp(irps[i]);
        }
        unload(driver_);
    });
}

} // namespace
