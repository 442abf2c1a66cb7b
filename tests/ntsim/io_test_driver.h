// A driver for I/O manager tests whose devices dispatch to lambdas of the test,
// and a fixture that loads it. Devices can be stacked to build a driver stack.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nt/kernel.h>
#include <ntsim/io_host.h>

#include "support/sim_test.h"

namespace io_test {

using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct TestDevice {
    Dispatch dispatch;
    PDEVICE_OBJECT lower = nullptr; // the device this one is attached to
};

inline TestDevice* test_device(PDEVICE_OBJECT device)
{
    return *static_cast<TestDevice**>(device->DeviceExtension);
}

inline NTSTATUS NTAPI dispatch_to_test(PDEVICE_OBJECT device, PIRP irp)
{
    return test_device(device)->dispatch(device, irp);
}

inline VOID NTAPI unload_nothing(PDRIVER_OBJECT) {}

inline NTSTATUS NTAPI test_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& slot : driver->MajorFunction)
        slot = dispatch_to_test;
    driver->DriverUnload = unload_nothing;
    return STATUS_SUCCESS;
}

// Completes the IRP with `status` and `information`.
inline NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

class IoTest : public ntsim_test::SimTest {
protected:
    PDRIVER_OBJECT load(const std::u16string& service = u"iotest")
    {
        PDRIVER_OBJECT driver = nullptr;
        EXPECT_EQ(ntsim::io::load_driver(test_driver_entry, service, &driver), STATUS_SUCCESS);
        return driver;
    }

    // A device dispatching to `dispatch`, attached on top of `below` when given.
    PDEVICE_OBJECT add_device(PDRIVER_OBJECT driver, Dispatch dispatch, PDEVICE_OBJECT below = nullptr,
                              const char16_t* name = nullptr)
    {
        auto td = std::make_unique<TestDevice>();
        td->dispatch = std::move(dispatch);
        UNICODE_STRING us;
        if (name)
            RtlInitUnicodeString(&us, name);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, sizeof(TestDevice*), name ? &us : nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                 &device),
                  STATUS_SUCCESS);
        *static_cast<TestDevice**>(device->DeviceExtension) = td.get();
        if (below)
            td->lower = IoAttachDeviceToDeviceStack(device, below);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        devices_.push_back(std::move(td));
        return device;
    }

    // Detaches and deletes every device of the driver, then unloads it.
    void unload(PDRIVER_OBJECT driver)
    {
        while (PDEVICE_OBJECT device = driver->DeviceObject) {
            if (test_device(device)->lower)
                IoDetachDevice(test_device(device)->lower);
            IoDeleteDevice(device);
        }
        ntsim::io::unload_driver(driver);
    }

private:
    std::vector<std::unique_ptr<TestDevice>> devices_;
};

} // namespace io_test
