// Failure injection for the I/O manager's allocations: the n-th call or every
// call from now on fails, for drivers' calls only; the kernel's own requests
// go through.
#include <functional>
#include <string>

#include <ntsim/io_failures.h>

#include "io_test_driver.h"
#include "support/user_caller.h"

namespace {

using io_test::complete;
using ntsim::io::Allocation;

// One allocating routine: `attempt` calls it once, frees what it got, and says
// whether it succeeded.
struct Routine {
    const char* name;
    Allocation what;
    bool (*attempt)(PDRIVER_OBJECT driver, PDEVICE_OBJECT device);
};

// Ends the thread as soon as it starts, so the wait in the PsCreateSystemThread row is short and
// sure to finish.
VOID NTAPI end_at_once(PVOID) { PsTerminateSystemThread(STATUS_SUCCESS); }

// Serves twice: each row is a test parameter, and the test also walks the table to make the other
// routines fail. A new row is therefore checked against all the others without further code.
const Routine kRoutines[] = {
    {"IoAllocateIrp", Allocation::Irp,
     [](PDRIVER_OBJECT, PDEVICE_OBJECT) {
         PIRP irp = IoAllocateIrp(2, FALSE);
         if (irp)
             IoFreeIrp(irp);
         return irp != nullptr;
     }},
    {"IoAllocateWorkItem", Allocation::WorkItem,
     [](PDRIVER_OBJECT, PDEVICE_OBJECT device) {
         PIO_WORKITEM item = IoAllocateWorkItem(device);
         if (item)
             IoFreeWorkItem(item);
         return item != nullptr;
     }},
    {"IoCreateDevice", Allocation::Device,
     [](PDRIVER_OBJECT driver, PDEVICE_OBJECT) {
         // Stays null when the call fails, so the cleanup below deletes a device just when there
         // is one.
         PDEVICE_OBJECT created = nullptr;
         NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &created);
         // Checked inside the attempt because its bool result would hide a failure for some other
         // reason than the injected one.
         EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES);
         if (created)
             IoDeleteDevice(created);
         return NT_SUCCESS(status) && created != nullptr;
     }},
    {"IoAllocateMdl", Allocation::Mdl,
     [](PDRIVER_OBJECT, PDEVICE_OBJECT) {
         // An MDL merely describes the buffer, which is neither locked nor accessed here; static
         // storage keeps the description valid throughout.
         static UCHAR buffer[64];
         PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
         if (mdl)
             IoFreeMdl(mdl);
         return mdl != nullptr;
     }},
    {"PsCreateSystemThread", Allocation::Thread,
     [](PDRIVER_OBJECT, PDEVICE_OBJECT) {
         HANDLE handle = nullptr;
         const NTSTATUS status =
             PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, end_at_once, nullptr);
         EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES);
         if (!NT_SUCCESS(status))
             return false;
         // Swaps the handle for an object pointer, since KeWaitForSingleObject takes an object.
         // The reference keeps the thread object alive after the handle is closed, and the wait
         // makes sure no thread is left running when the attempt returns.
         PVOID thread = nullptr;
         EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
                   STATUS_SUCCESS);
         ZwClose(handle);
         KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
         ObDereferenceObject(thread);
         return true;
     }},
};

class IoFailureTest : public io_test::IoTest, public ::testing::WithParamInterface<Routine> {
protected:
    // Runs `attempts` calls of the routine and returns which succeeded, as "+" and "-".
    std::string pattern(PDRIVER_OBJECT driver, PDEVICE_OBJECT device, int attempts)
    {
        std::string out;
        for (int i = 0; i < attempts; ++i)
            out += GetParam().attempt(driver, device) ? '+' : '-';
        return out;
    }
};

TEST_P(IoFailureTest, NthCallAndEveryCallFromNowOnFail)
{
    const Allocation what = GetParam().what;
    run([&] {
        PDRIVER_OBJECT driver = load();
        // Set up before any failure is armed, because the Device row would otherwise hit the
        // test's own device.
        PDEVICE_OBJECT device = add_device(driver, [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
        // The count starts at this call and is used up by one failure, so the third and fourth
        // calls succeed again.
        ntsim::io::fail_nth(what, 2);
        EXPECT_EQ(pattern(driver, device, 4), "+-++");
        EXPECT_EQ(ntsim::io::injected_failures(what), 1u);
        ntsim::io::fail_all(what);
        EXPECT_EQ(pattern(driver, device, 2), "--");
        ntsim::io::stop_failing();
        EXPECT_EQ(pattern(driver, device, 1), "+");
        // The count adds up over both modes, 1 from fail_nth and 2 from fail_all, and stop_failing
        // does not reset it.
        EXPECT_EQ(ntsim::io::injected_failures(what), 3u);
        // Only the routine named fails.
        for (const Routine& other : kRoutines) {
            if (other.what == what)
                continue;
            // Arms one other kind at a time and calls this row's routine once, so a failure names
            // the kind that leaked into it.
            ntsim::io::fail_all(other.what);
            EXPECT_EQ(pattern(driver, device, 1), "+") << "with " << other.name << " failing";
            ntsim::io::stop_failing();
        }
        unload(driver);
    });
}

INSTANTIATE_TEST_SUITE_P(Routines, IoFailureTest, ::testing::ValuesIn(kRoutines),
                         [](const auto& info) { return std::string(info.param.name); });

class IoFailureScopeTest : public io_test::IoTest {};

TEST_F(IoFailureScopeTest, BuiltRequestsFailWithTheirIrpButTheKernelsOwnRequestsDoNot)
{
    run([&] {
        PDRIVER_OBJECT driver = load();
        PDEVICE_OBJECT lower = add_device(driver, [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
        // The device's dispatch routine asks for a request of its own, which fails.
        PIRP built = reinterpret_cast<PIRP>(1);
        add_device(
            driver,
            [&](PDEVICE_OBJECT, PIRP irp) {
                // Opening and closing the device also arrive here; those requests just succeed, so
                // that a single IOCTL makes the one attempt.
                if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL)
                    return complete(irp, STATUS_SUCCESS);
                KEVENT event;
                IO_STATUS_BLOCK iosb;
                KeInitializeEvent(&event, NotificationEvent, FALSE);
                built = IoBuildDeviceIoControlRequest(0x222000, lower, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
                // Passes the failure on as the IOCTL's status, which is how the user-mode side
                // gets to see it.
                return complete(irp, built ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
            },
            nullptr, u"\\Device\\IoFail0");
        ntsim::io::fail_all(Allocation::Irp);
        {
            ntsim_test::UserCaller app;
            ASSERT_EQ(app.open(u"\\Device\\IoFail0"), STATUS_SUCCESS); // the system's CREATE goes through
            ntsim_test::UserBuffer in(4), out(4);
            EXPECT_EQ(app.ioctl(0x222004, in, out), STATUS_INSUFFICIENT_RESOURCES);
        }
        EXPECT_EQ(built, nullptr);
        // Exactly one: the IRPs for the open and the IOCTL were created while failures were armed,
        // yet they neither failed nor counted.
        EXPECT_EQ(ntsim::io::injected_failures(Allocation::Irp), 1u);
        ntsim::io::stop_failing();
        unload(driver);
    });
}

} // namespace
