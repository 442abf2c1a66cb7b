// Synchronous forwarding: the request goes to the lower driver, the caller waits until it
// completes there (at once or later), gets its final status and still owns it.
#include <gtest/gtest.h>
#include <ntsim/io_host.h>
#include <support/sim_test.h>

#include "tavrel/frame/kernel_helpers.h"

namespace {

// The lower driver: completes a request at once, or pends it and completes it later from
// a system thread, with the status and information the test chose.
struct Lower {
    bool pend = false;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    PIRP held = nullptr;
    KEVENT arrived;
};
Lower lower;

NTSTATUS NTAPI lower_dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    UNREFERENCED_PARAMETER(device);
    irp->IoStatus.Status = lower.status;
    irp->IoStatus.Information = lower.information;
    if (lower.pend) {
        IoMarkIrpPending(irp);
        lower.held = irp;
        KeSetEvent(&lower.arrived, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return lower.status;
}

VOID NTAPI lower_unload(PDRIVER_OBJECT driver)
{
    UNREFERENCED_PARAMETER(driver);
}

NTSTATUS NTAPI lower_entry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    UNREFERENCED_PARAMETER(path);
    driver->MajorFunction[IRP_MJ_PNP] = lower_dispatch;
    driver->DriverUnload = lower_unload;
    return STATUS_SUCCESS;
}

class ForwardIrpSync : public ntsim_test::SimTest {
protected:
    // Sends one PnP request through tav_forward_irp_sync and checks what comes back.
    void forward(bool pend, NTSTATUS status, ULONG_PTR information)
    {
        run([&] {
            lower = Lower{};
            lower.pend = pend;
            lower.status = status;
            lower.information = information;
            KeInitializeEvent(&lower.arrived, NotificationEvent, FALSE);

            PDRIVER_OBJECT driver = nullptr;
            ASSERT_EQ(ntsim::io::load_driver(lower_entry, u"lower", &driver), STATUS_SUCCESS);
            PDEVICE_OBJECT device = nullptr;
            ASSERT_EQ(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
            fdx f{};
            f.NextLowerDriver = device;

            // A request as the function device's dispatch routine sees it: its own stack
            // location is the current one, the lower driver's is next.
            PIRP irp = IoAllocateIrp(static_cast<CCHAR>(device->StackSize + 1), FALSE);
            ASSERT_NE(irp, nullptr);
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            PIO_STACK_LOCATION own = IoGetNextIrpStackLocation(irp);
            own->MajorFunction = IRP_MJ_PNP;
            own->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
            IoSetNextIrpStackLocation(irp);

            PKTHREAD completer = nullptr;
            if (pend) {
                completer = kernel.start_thread("completer", [] {
                    KeWaitForSingleObject(&lower.arrived, Executive, KernelMode, FALSE, NULL);
                    LARGE_INTEGER later;
                    later.QuadPart = -50 * 10000; // 50 ms
                    KeDelayExecutionThread(KernelMode, FALSE, &later);
                    IoCompleteRequest(lower.held, IO_NO_INCREMENT);
                });
            }
            EXPECT_EQ(tav_forward_irp_sync(&f, irp), status);
            EXPECT_EQ(irp->IoStatus.Information, information);
            EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), own); // back at the caller's own location
            if (completer != nullptr) {
                KeWaitForSingleObject(completer, Executive, KernelMode, FALSE, NULL);
            }
            IoFreeIrp(irp);
            IoDeleteDevice(device);
            ntsim::io::unload_driver(driver);
        });
    }
};

TEST_F(ForwardIrpSync, CompletedAtOnce)
{
    forward(false, STATUS_SUCCESS, 7);
}

TEST_F(ForwardIrpSync, CompletedLaterWithAFailure)
{
    forward(true, STATUS_DEVICE_NOT_READY, 0);
}

} // namespace
