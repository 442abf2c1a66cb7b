// IRPs through a driver stack: completion routines bottom-up, STATUS_MORE_PROCESSING_REQUIRED,
// pending propagation, and the verifier's checks of how drivers handle IRPs.
#include <string>
#include <vector>

#include "io_test_driver.h"

namespace {

using io_test::complete;

// Context of a logging completion routine. Its result decides what happens next: STATUS_SUCCESS
// lets completion go on to the driver above, STATUS_MORE_PROCESSING_REQUIRED stops it there.
struct Step {
    std::vector<std::string>* log;
    const char* name;
    NTSTATUS result;
};

NTSTATUS NTAPI log_completion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto step = static_cast<Step*>(context);
    // PendingReturned tells whether the stack location just completed was marked pending, so the
    // suffix shows how far up the mark has travelled.
    step->log->push_back(std::string(step->name) + (irp->PendingReturned ? "+pending" : ""));
    return step->result;
}

// Stack location propagation a driver must do when it returns the lower driver's status.
NTSTATUS NTAPI propagate_pending(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    // The mark does not pass a driver that has a completion routine unless that routine sets it
    // again for its own location. Without this, the driver would return STATUS_PENDING for an IRP
    // it never marked, and the caller's entry would lack "+pending".
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return log_completion(device, irp, context);
}

class IoIrpTest : public io_test::IoTest {
protected:
    // bottom completes at once with STATUS_SUCCESS; middle and top forward with a completion routine.
    void build_stack(PDRIVER_OBJECT driver, std::vector<std::string>* log, NTSTATUS middle_result)
    {
        // Kept in the fixture because the forwarders store pointers to them, which must stay valid
        // while IRPs are in the stack.
        middle_step_ = {log, "middle", middle_result};
        top_step_ = {log, "top", STATUS_SUCCESS};
        // The 7 ends up in IoStatus.Information, where a test can check that it reached the top
        // unchanged.
        bottom_ = add_device(driver, [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 7); });
        middle_ = add_device(driver, forwarder(&middle_step_), bottom_);
        top_ = add_device(driver, forwarder(&top_step_), middle_);
    }

    io_test::Dispatch forwarder(Step* step)
    {
        return [step](PDEVICE_OBJECT device, PIRP irp) {
            // Copying comes first: it clears the next location's control flags, so a completion
            // routine set before it would be lost. The three TRUEs call the routine on success,
            // error and cancellation alike.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, propagate_pending, step, TRUE, TRUE, TRUE);
            // The lower driver's status is returned as it is, which is correct just because
            // propagate_pending repeats the pending mark.
            return IoCallDriver(io_test::test_device(device)->lower, irp);
        };
    }

    // An IRP built for a waiting caller, sent to a device that completes it: the
    // I/O manager has released it when this returns.
    static PIRP released_request(PDEVICE_OBJECT device)
    {
        // Both can live on the stack because the device completes the request before IoCallDriver
        // returns.
        KEVENT event;
        IO_STATUS_BLOCK iosb;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(0x222000, device, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        // The pointer is stale by now. Callers use it to see how the kernel reacts to such an IRP
        // and must not free it.
        return irp;
    }

    // Needs build_stack first, as it reads top_. The caller's step must outlive the IRP; it takes
    // the IRP back at the end, so the test can still read and free it.
    PIRP new_irp(std::vector<std::string>* log, Step* caller)
    {
        PIRP irp = IoAllocateIrp(top_->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        *caller = {log, "caller", STATUS_MORE_PROCESSING_REQUIRED};
        IoSetCompletionRoutine(irp, log_completion, caller, TRUE, TRUE, TRUE);
        return irp;
    }

    PDEVICE_OBJECT bottom_ = nullptr, middle_ = nullptr, top_ = nullptr;
    Step middle_step_{}, top_step_{};
};

TEST_F(IoIrpTest, CompletionRoutinesRunBottomUpAndSeeTheStatus)
{
    run([&] {
        PDRIVER_OBJECT driver = load();
        std::vector<std::string> log;
        build_stack(driver, &log, STATUS_SUCCESS);
        // Each attached device adds one to the size of the one below: bottom 1, middle 2, top 3.
        // An IRP of that size has a location for each driver.
        EXPECT_EQ(top_->StackSize, 3);
        Step caller;
        PIRP irp = new_irp(&log, &caller);
        EXPECT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
        EXPECT_EQ(log, (std::vector<std::string>{"middle", "top", "caller"}));
        EXPECT_EQ(irp->IoStatus.Information, 7u);
        IoFreeIrp(irp);
        unload(driver);
    });
}

TEST_F(IoIrpTest, MoreProcessingRequiredStopsCompletionUntilTheOwnerCompletesAgain)
{
    run([&] {
        PDRIVER_OBJECT driver = load();
        std::vector<std::string> log;
        build_stack(driver, &log, STATUS_MORE_PROCESSING_REQUIRED);
        Step caller;
        PIRP irp = new_irp(&log, &caller);
        IoCallDriver(top_, irp);
        EXPECT_EQ(log, (std::vector<std::string>{"middle"}));
        // The middle driver owns the IRP again: it finishes its work and completes it once more.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Completion resumes above the middle driver's location, so its routine is not called a
        // second time and "middle" appears once.
        EXPECT_EQ(log, (std::vector<std::string>{"middle", "top", "caller"}));
        IoFreeIrp(irp);
        unload(driver);
    });
}

TEST_F(IoIrpTest, PendingReturnedPropagatesUpTheStack)
{
    run([&] {
        PDRIVER_OBJECT driver = load();
        std::vector<std::string> log;
        PIRP held = nullptr;
        Step middle{&log, "middle", STATUS_SUCCESS};
        PDEVICE_OBJECT bottom = add_device(driver, [&](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            // Keeps the IRP beyond the dispatch routine so that the test can choose when, and on
            // which thread, it completes.
            held = irp;
            return STATUS_PENDING;
        });
        PDEVICE_OBJECT mid = add_device(driver, forwarder(&middle), bottom);
        // The top driver skips its stack location: it shares the middle driver's.
        PDEVICE_OBJECT top = add_device(
            driver,
            [](PDEVICE_OBJECT device, PIRP irp) {
                // Skipping sets no completion routine and uses up no location, so the caller's
                // routine sees the pending mark of the middle driver directly. The top driver
                // therefore leaves no entry in the log.
                IoSkipCurrentIrpStackLocation(irp);
                return IoCallDriver(io_test::test_device(device)->lower, irp);
            },
            mid);
        Step caller;
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        caller = {&log, "caller", STATUS_MORE_PROCESSING_REQUIRED};
        IoSetCompletionRoutine(irp, log_completion, &caller, TRUE, TRUE, TRUE);

        EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
        EXPECT_TRUE(log.empty());
        // Completes from another thread, after IoCallDriver has already returned; the 1 ms delay
        // below gives that thread time to run.
        kernel.queue_work([&] { complete(held, STATUS_SUCCESS); });
        LARGE_INTEGER wait{};
        wait.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        // The bottom driver's mark shows in the middle routine, which marks its own location, and
        // that mark shows in the caller's. If the middle routine did not repeat it, the second
        // entry would be plain "caller".
        EXPECT_EQ(log, (std::vector<std::string>{"middle+pending", "caller+pending"}));
        IoFreeIrp(irp);
        unload(driver);
    });
}

// One verifier rule per row: what the driver does wrong, and the failure it earns.
struct Misuse {
    const char* name;
    const char* failure;
    // Each routine must still bring about exactly one successful completion, because the test
    // counts the caller's log entries and then frees the IRP.
    NTSTATUS (*dispatch)(PDEVICE_OBJECT device, PIRP irp);
};

VOID NTAPI never_called(PDEVICE_OBJECT, PIRP) {}

const Misuse kMisuses[] = {
    {"CompletedTwice", "completed twice",
     [](PDEVICE_OBJECT, PIRP irp) {
         complete(irp, STATUS_SUCCESS);
         // The caller's completion routine has kept the IRP allocated, so the second call acts on
         // valid memory and the report is about the repeated completion alone.
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_SUCCESS;
     }},
    {"PendingWithoutMark", "returned STATUS_PENDING without IoMarkIrpPending",
     [](PDEVICE_OBJECT, PIRP irp) {
         complete(irp, STATUS_SUCCESS);
         return STATUS_PENDING;
     }},
    {"MarkedButNotPending", "marked the IRP pending but returned",
     [](PDEVICE_OBJECT, PIRP irp) {
         // The reverse of the row above: the mark promises STATUS_PENDING, but the routine returns
         // the final status.
         IoMarkIrpPending(irp);
         return complete(irp, STATUS_SUCCESS);
     }},
    {"CompletedWithCancelRoutine", "completed with its cancel routine still set",
     [](PDEVICE_OBJECT, PIRP irp) {
         IoSetCancelRoutine(irp, never_called);
         IoCompleteRequest(irp, IO_NO_INCREMENT); // reported and refused
         // The refused completion left the IRP with the driver, so clearing the routine makes the
         // next completion valid, and the caller sees just that one.
         IoSetCancelRoutine(irp, nullptr);
         return complete(irp, STATUS_SUCCESS);
     }},
    {"NoStackLocationLeft", "has no stack location left",
     [](PDEVICE_OBJECT device, PIRP irp) {
         // Passing the IRP on from the last stack location, as if another driver were below.
         NTSTATUS status = IoCallDriver(device, irp);
         // The IRP has a single location, already in use by this driver. The call fails without
         // entering the dispatch routine again, so the IRP is still this driver's to complete.
         EXPECT_FALSE(NT_SUCCESS(status));
         return complete(irp, STATUS_SUCCESS);
     }},
};

class IoMisuseTest : public io_test::IoTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(IoMisuseTest, IsReportedByTheVerifier)
{
    // Registered before the run, so that the report counts as expected when it comes.
    expect_verifier(GetParam().failure);
    run([&] {
        PDRIVER_OBJECT driver = load();
        PDEVICE_OBJECT device =
            add_device(driver, [&](PDEVICE_OBJECT d, PIRP irp) { return GetParam().dispatch(d, irp); });
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        Step caller;
        std::vector<std::string> log;
        caller = {&log, "caller", STATUS_MORE_PROCESSING_REQUIRED};
        IoSetCompletionRoutine(irp, log_completion, &caller, TRUE, TRUE, TRUE);
        IoCallDriver(device, irp);
        EXPECT_EQ(log.size(), 1u); // the caller saw exactly one completion
        IoFreeIrp(irp);
        unload(driver);
    });
}

INSTANTIATE_TEST_SUITE_P(Rules, IoMisuseTest, ::testing::ValuesIn(kMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IoIrpTest, IrpUsedAfterTheIoManagerReleasedItIsReported)
{
    expect_verifier("used after completion");
    run([&] {
        PDRIVER_OBJECT driver = load();
        PDEVICE_OBJECT device = add_device(driver, [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
        // The request has been completed and released once; sending its old pointer again is the
        // misuse under test.
        IoCallDriver(device, released_request(device));
        unload(driver);
    });
}

TEST_F(IoIrpTest, CancellingAnIrpTheIoManagerReleasedIsReported)
{
    expect_verifier("IoCancelIrp");
    run([&] {
        PDRIVER_OBJECT driver = load();
        PDEVICE_OBJECT device = add_device(driver, [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
        EXPECT_FALSE(IoCancelIrp(released_request(device))); // nothing is written to it
        unload(driver);
    });
}

// A driver's own IRP (IoAllocateIrp in its dispatch routine) sent below: with or
// without a completion routine that takes it back before it reaches the top.
class IoOwnIrpTest : public IoIrpTest, public ::testing::WithParamInterface<bool> {};

// Stops completion at the driver's own IRP, so the I/O manager does not carry it to the top and
// the driver remains its owner.
NTSTATUS NTAPI take_back(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_P(IoOwnIrpTest, CompletionToTheTopIsReportedWhereItHappens)
{
    const bool takes_back = GetParam();
    // Just the variant without a completion routine expects a report; the other one has to run
    // without any.
    if (!takes_back)
        expect_verifier("from IoAllocateIrp completed to the top");
    run([&] {
        PDRIVER_OBJECT driver = load();
        PDEVICE_OBJECT lower = add_device(driver, [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
        PDEVICE_OBJECT upper = add_device(driver, [&](PDEVICE_OBJECT, PIRP irp) {
            // Sized for lower alone: the driver that allocates the IRP takes no location of its
            // own, and its completion routine is stored in the location of the driver below.
            PIRP own = IoAllocateIrp(lower->StackSize, FALSE);
            IoGetNextIrpStackLocation(own)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
            if (takes_back)
                IoSetCompletionRoutine(own, take_back, nullptr, TRUE, TRUE, TRUE);
            IoCallDriver(lower, own);
            // The lower device completes at once, so the IRP is no longer in use below and its
            // allocator frees it in both variants.
            IoFreeIrp(own);
            return complete(irp, STATUS_SUCCESS);
        });
        // The test's own IRP stands for the system's request and may complete to the top.
        PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
        IoFreeIrp(irp);
        unload(driver);
    });
}

INSTANTIATE_TEST_SUITE_P(CompletionRoutine, IoOwnIrpTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "TakesItBack" : "None"); });

} // namespace
