// Drivers and their devices: unload checks, StartIo and device queues, remove
// locks, work items, device interfaces, properties and device keys.
#include <memory>
#include <string>
#include <vector>

#include <ntsim/registry.h>

#include "io_test_driver.h"
#include "support/busy_workers.h"
#include "support/user_caller.h"

namespace {

using io_test::complete;

class IoDriverTest : public io_test::IoTest {};

VOID NTAPI no_work(PDEVICE_OBJECT, PVOID) {}


// A driver whose DriverEntry takes a device, a symbolic link and a work item and
// whose DriverUnload gives none of them back.
struct Leaks {
    PDEVICE_OBJECT device;
    PIO_WORKITEM item;
    UNICODE_STRING link;
};
// Global because DriverEntry has no context argument; the test also needs the pointers to send the
// IRP and to clean up after the unload.
Leaks g_leaks;

NTSTATUS NTAPI leaky_dispatch(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp); // held and never completed
    return STATUS_PENDING;
}

NTSTATUS NTAPI leaky_entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Leaky");
    RtlInitUnicodeString(&g_leaks.link, u"\\DosDevices\\Leaky");
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_leaks.device);
    if (!NT_SUCCESS(status))
        return status;
    IoCreateSymbolicLink(&g_leaks.link, &name);
    g_leaks.item = IoAllocateWorkItem(g_leaks.device);
    driver->MajorFunction[IRP_MJ_READ] = leaky_dispatch;
    // An unload routine is set so that the driver can be unloaded at all; the device, link and
    // work item are left behind for the checks to find.
    driver->DriverUnload = io_test::unload_nothing;
    return STATUS_SUCCESS;
}

TEST_F(IoDriverTest, UnloadReportsWhatTheDriverStillHolds)
{
    expect_verifier("device object");
    expect_verifier("work item");
    expect_verifier("symbolic link \\??\\LEAKY");
    expect_verifier("IRP");
    run([&] {
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(ntsim::io::load_driver(leaky_entry, u"leaky", &driver), STATUS_SUCCESS);
        PIRP irp = IoAllocateIrp(g_leaks.device->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        EXPECT_EQ(IoCallDriver(g_leaks.device, irp), STATUS_PENDING);

        ntsim::io::unload_driver(driver);

        // Clean up behind the driver so that the end-of-test checks stay quiet.
        IoFreeWorkItem(g_leaks.item);
        IoDeleteSymbolicLink(&g_leaks.link);
        IoDeleteDevice(g_leaks.device);
    });
}

// A device with another attached above it is not deleted: the one above would
// send its requests to freed memory. Detached, it goes.
TEST_F(IoDriverTest, DeletingADeviceWithOneAttachedAboveIsRefused)
{
    expect_verifier("still attached above it; not deleted");
    run([&] {
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(ntsim::io::load_driver(io_test::test_driver_entry, u"stacked", &driver), STATUS_SUCCESS);
        PDEVICE_OBJECT lower = nullptr, upper = nullptr;
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
        // The call returns the device that was on top of the stack before. Nothing was attached to
        // lower yet, so that is lower itself.
        ASSERT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);

        IoDeleteDevice(lower);
        EXPECT_EQ(lower->AttachedDevice, upper) << "the device stays";

        // IoDetachDevice takes the lower device and clears its AttachedDevice; passing upper would
        // leave the pair attached and the deletion of lower refused again.
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
        // DeviceObject heads the driver's list of devices, so null shows that both deletions took
        // effect.
        EXPECT_EQ(driver->DeviceObject, nullptr);
        ntsim::io::unload_driver(driver);
    });
}

TEST_F(IoDriverTest, CleanUnloadReportsNothingAndTheServiceKeyExists)
{
    run([&] {
        PDRIVER_OBJECT driver = load(u"tidy");
        EXPECT_TRUE(ntsim::registry::key_exists("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tidy"));
        // Length counts bytes and the buffer need not end in a NUL, so the string is built from
        // Length / 2 characters.
        EXPECT_EQ(std::u16string(driver->DriverName.Buffer, driver->DriverName.Length / 2), u"\\Driver\\tidy");
        add_device(driver, [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
        unload(driver);
    });
}

// StartIo: IRPs run one at a time in arrival order, or by key when keyed.
class IoStartIoTest : public io_test::IoTest {
protected:
    // Handles one IRP from start to end: notes its key, completes it and asks for the next. The
    // key is read first because completion runs free_on_completion, after which irp must not be
    // touched.
    static VOID NTAPI start_io(PDEVICE_OBJECT device, PIRP irp)
    {
        IoStartIoTest* self = self_;
        self->started_.push_back(IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Key);
        EXPECT_EQ(device->CurrentIrp, irp);
        self->in_start_io_++;
        EXPECT_EQ(self->in_start_io_, 1); // deferred StartIo never nests
        complete(irp, STATUS_SUCCESS);
        // With deferred StartIo set, this call does not enter start_io again from within itself;
        // the next packet starts after the routine returns. Without the attribute, queued packets
        // would nest and in_start_io_ would reach 2.
        IoStartNextPacket(device, FALSE);
        self->in_start_io_--;
    }

    // Sends three IRPs through StartIo. With hold_first they first gather in the device queue,
    // which is what gives keys a chance to reorder them; otherwise each finds the device idle and
    // starts at once.
    void send_all(bool keyed, bool hold_first)
    {
        driver_ = load();
        driver_->DriverStartIo = start_io;
        // Must be set before the first IRP is sent, as start_io reaches the fixture through it.
        self_ = this;
        device_ = add_device(driver_, [keyed](PDEVICE_OBJECT device, PIRP irp) {
            IoMarkIrpPending(irp);
            ULONG key = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Key;
            // A null key appends the packet to the device queue, a key inserts it in ascending
            // order. On an idle device the key makes no difference, since the packet skips the
            // queue.
            IoStartPacket(device, irp, keyed ? &key : nullptr, nullptr);
            return STATUS_PENDING;
        });
        IoSetStartIoAttributes(device_, TRUE, TRUE);
        KIRQL irql;
        if (hold_first) {
            // Mark the device busy so that the IRPs below queue up instead of starting.
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            // Inserting into a queue that is not busy just marks it busy and does not link the
            // entry, so placeholder_ never comes out as a packet. Device queue routines need
            // DISPATCH_LEVEL, hence the raised IRQL.
            KeInsertDeviceQueue(&device_->DeviceQueue, &placeholder_);
            KeLowerIrql(irql);
        }
        // Neither ascending nor descending, so arrival order (30, 10, 20) and key order (10, 20,
        // 30) cannot be mistaken for each other.
        for (ULONG key : {30u, 10u, 20u}) {
            PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
            PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
            sp->MajorFunction = IRP_MJ_READ;
            sp->Parameters.Read.Key = key;
            IoSetCompletionRoutine(irp, free_on_completion, nullptr, TRUE, TRUE, TRUE);
            EXPECT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
        }
        if (hold_first) {
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            // Sets the held queue going; with the busy mark still on, no packet would start by
            // itself. Key 0 picks the first entry whose key is at least 0, here 10, and start_io
            // then fetches 20 and 30.
            IoStartNextPacketByKey(device_, FALSE, 0);
            KeLowerIrql(irql);
        }
        unload(driver_);
    }

    // The sender keeps no pointer to the IRP, so it is freed here. STATUS_MORE_PROCESSING_REQUIRED
    // then stops the I/O manager from going on with freed memory.
    static NTSTATUS NTAPI free_on_completion(PDEVICE_OBJECT, PIRP irp, PVOID)
    {
        IoFreeIrp(irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    static inline IoStartIoTest* self_ = nullptr; // StartIo has no context of its own
    std::vector<ULONG> started_;
    // Goes up on entry to start_io and down on exit, so a value above 1 means a nested call.
    int in_start_io_ = 0;
    KDEVICE_QUEUE_ENTRY placeholder_{};
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(IoStartIoTest, PacketsStartInArrivalOrderOneAtATime)
{
    run([&] {
        send_all(false, false);
        EXPECT_EQ(started_, (std::vector<ULONG>{30, 10, 20}));
    });
}

TEST_F(IoStartIoTest, KeyedPacketsStartInKeyOrder)
{
    run([&] {
        send_all(true, true);
        EXPECT_EQ(started_, (std::vector<ULONG>{10, 20, 30}));
    });
}

TEST_F(IoDriverTest, RemoveLockWaitsForIoInFlight)
{
    run([&] {
        IO_REMOVE_LOCK lock;
        IoInitializeRemoveLock(&lock, NT_TAG("Test"), 0, 0);
        ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS); // the remover's own
        ASSERT_EQ(IoAcquireRemoveLock(&lock, &lock), STATUS_SUCCESS);  // I/O in flight
        bool released = false;
        kernel.start_thread("io", [&] {
            LARGE_INTEGER delay{};
            // 500000 units of 100 ns, or 50 ms: long enough for the remover to be waiting already
            // when the I/O ends.
            delay.QuadPart = -50 * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            // Set before the release, so a wait that ended early would find it still false.
            released = true;
            IoReleaseRemoveLock(&lock, &lock);
        });
        // Gives up the remover's own acquisition and waits for the other one. Each release passes
        // the tag of its acquire: nullptr here, &lock in the thread.
        IoReleaseRemoveLockAndWait(&lock, nullptr);
        EXPECT_TRUE(released);
        // A refused acquire takes no reference, so no release follows it.
        EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
    });
}

struct Ran {
    PDEVICE_OBJECT device = nullptr;
    // Starts at a level the routine cannot be running at, so a routine that never wrote it would
    // fail the check for PASSIVE_LEVEL.
    KIRQL irql = HIGH_LEVEL;
    PKTHREAD thread = nullptr;
    KEVENT done;
};

VOID NTAPI note_run(PDEVICE_OBJECT device, PVOID context)
{
    auto r = static_cast<Ran*>(context);
    r->device = device;
    r->irql = KeGetCurrentIrql();
    r->thread = KeGetCurrentThread();
    // Signalled last: the waiting test reads the other fields as soon as it wakes, and Ran lives
    // on its stack.
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(IoDriverTest, WorkItemRunsAtPassiveLevelOnAWorkerThread)
{
    run([&] {
        PDRIVER_OBJECT driver = load();
        PDEVICE_OBJECT device = add_device(driver, [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
        Ran ran;
        KeInitializeEvent(&ran.done, NotificationEvent, FALSE);
        PIO_WORKITEM item = IoAllocateWorkItem(device);
        IoQueueWorkItem(item, note_run, DelayedWorkQueue, &ran);
        KeWaitForSingleObject(&ran.done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(ran.device, device);
        EXPECT_EQ(ran.irql, PASSIVE_LEVEL);
        EXPECT_NE(ran.thread, KeGetCurrentThread());
        LARGE_INTEGER settle{};
        // The event is set inside the routine, so the wait can end before the routine has
        // returned. One millisecond lets the worker finish with the item before it is freed.
        settle.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        IoFreeWorkItem(item);
        unload(driver);
    });
}

// A work routine that tells the driver it is done, then (a millisecond later) frees its
// own work item: Windows holds the device, and so the driver, until the routine returns,
// so the unload that follows the signal at once waits for it and finds nothing held.
struct SignalThenFree {
    KEVENT done;
    PIO_WORKITEM item;
};

VOID NTAPI signal_then_free(PDEVICE_OBJECT, PVOID context)
{
    // The structure lives on the test's stack and is read again after the signal. That works
    // because the unload keeps the test from leaving its scope until this routine is done.
    auto* w = static_cast<SignalThenFree*>(context);
    KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER later{};
    later.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &later);
    IoFreeWorkItem(w->item);
}

TEST_F(IoDriverTest, UnloadWaitsForTheWorkRoutinesToReturn)
{
    run([&] {
        PDRIVER_OBJECT driver = load();
        PDEVICE_OBJECT device = add_device(driver, [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
        SignalThenFree w;
        KeInitializeEvent(&w.done, NotificationEvent, FALSE);
        w.item = IoAllocateWorkItem(device);
        IoQueueWorkItem(w.item, signal_then_free, DelayedWorkQueue, &w);
        KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
        // Interrupt time counts in 100 ns units, so the routine's delay of 10000 shows up directly
        // as the difference. The comparison is exact, so it relies on the simulated clock moving
        // by that delay and nothing more.
        const ULONGLONG signalled = KeQueryInterruptTime();
        unload(driver);
        EXPECT_EQ(KeQueryInterruptTime() - signalled, 10000u) << "the unload waited for the routine's return";
    });
}

// Misuse of an item still in the queue is refused and reported; the item then runs
// once, as queued the first time.
struct QueuedItemMisuse {
    const char* name;
    // Text looked for in the verifier's report, while name becomes the suffix of the test's name.
    const char* report;
    void (*misuse)(PIO_WORKITEM item);
};

class IoQueuedWorkItemTest : public io_test::IoTest, public ::testing::WithParamInterface<QueuedItemMisuse> {};

TEST_P(IoQueuedWorkItemTest, IsReportedAndTheItemRunsOnce)
{
    expect_verifier(GetParam().report);
    run([&] {
        PDRIVER_OBJECT driver = load();
        PDEVICE_OBJECT device = add_device(driver, [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
        ntsim_test::BusyWorkers workers(device);
        // An item leaves the queue when a worker picks it up, so the misuse needs one that has to
        // wait: workers are kept busy until an item finds none free.
        PIO_WORKITEM waiting = workers.queue_until_one_waits();
        EXPECT_NE(waiting, nullptr) << "the kernel's worker threads never ran out";
        // Checked with a plain if, not an ASSERT, so that the blocked workers are released and the
        // driver unloaded even when no item had to wait.
        if (waiting != nullptr)
            GetParam().misuse(waiting);
        workers.release();
        // One run shows both halves: the misuse did not take the item out of the queue, and it did
        // not add a second run.
        EXPECT_EQ(workers.runs_of_waiting_item(), 1);
        unload(driver);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Verifier, IoQueuedWorkItemTest,
    ::testing::Values(QueuedItemMisuse{"Freed", "freed while it is still queued", [](PIO_WORKITEM item) {
                                           IoFreeWorkItem(item); // refused: the item stays allocated
                                       }},
                      QueuedItemMisuse{"QueuedAgain", "queued again before its routine ran", [](PIO_WORKITEM item) {
                                           IoQueueWorkItem(item, no_work, DelayedWorkQueue, nullptr); // refused
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IoDriverTest, InterfacesPropertiesAndDeviceKeysOfAPdo)
{
    static const GUID kClass = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    run([&] {
        PDRIVER_OBJECT bus = load(u"bus");
        PDEVICE_OBJECT pdo = add_device(bus, [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
        // The instance path comes back twice below: as the registry path under Enum, and in the
        // interface link with each backslash turned into #.
        ntsim::io::set_device_instance(pdo, u"PCI\\VEN_1217&DEV_8621\\4&1a2b3c4d&0&00E4");
        ntsim::io::set_device_property(pdo, DevicePropertyBusNumber, 3u);
        ntsim::io::set_device_property(pdo, DevicePropertyDriverKeyName,
                                       std::u16string(u"{4d36e97b-e325-11ce-bfc1-08002be10318}\\0001"));

        ULONG number = 0, length = 0;
        EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBusNumber, sizeof number, &number, &length), STATUS_SUCCESS);
        EXPECT_EQ(number, 3u);
        // Four bytes cannot hold the string, but length still reports the need: 38 characters of
        // braced GUID, a backslash and four digits make 43, and with the NUL 44 characters of two
        // bytes.
        EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, 4, &number, &length), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 88u); // 43 characters and the NUL
        // This property was never set on the device, which gives a different status from a buffer
        // that is too small.
        EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof number, &number, &length),
                  STATUS_OBJECT_NAME_NOT_FOUND);

        HANDLE key;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        ZwClose(key);
        EXPECT_TRUE(ntsim::registry::key_exists("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\"
                                                "VEN_1217&DEV_8621\\4&1a2b3c4d&0&00E4\\Device Parameters"));

        UNICODE_STRING link;
        ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kClass, nullptr, &link), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(link.Buffer, link.Length / 2),
                  u"\\??\\PCI#VEN_1217&DEV_8621#4&1a2b3c4d&0&00E4#{12345678-9abc-def0-0102-030405060708}");
        ntsim_test::UserCaller app;
        // Registering only reserves the name. It cannot be opened until the interface is enabled,
        // as the same call after IoSetDeviceInterfaceState shows.
        EXPECT_EQ(app.open(std::u16string(link.Buffer, link.Length / 2)), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        // Enabling twice changes nothing and is told apart from the first time by its status.
        EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
        EXPECT_EQ(app.open(std::u16string(link.Buffer, link.Length / 2)), STATUS_SUCCESS);
        app.close();
        ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &key), STATUS_SUCCESS);
        ZwClose(key);
        EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
        // IoRegisterDeviceInterface allocated the buffer and the caller owns it, so it is freed
        // after its last use.
        RtlFreeUnicodeString(&link);
        unload(bus);
    });
}

} // namespace
