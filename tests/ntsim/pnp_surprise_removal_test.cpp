// After a surprise removal the PnP manager sends REMOVE_DEVICE only once the last
// file object open on the stack is closed, as Windows does: a function driver with
// a named device and a device interface on the stand-in PCI function, opened by
// stand-in user callers through either, and by a kernel reference.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pnp_forward.h"
#include "support/pci_stand_in.h"
#include "support/user_caller.h"

namespace {

using ntsim::pnp::DeviceState;

const GUID kInterface = {0x5a1e0c3d, 0x2b4f, 0x4e61, {0x9d, 0x07, 0x3c, 0x48, 0x11, 0xa2, 0x6e, 0x90}};
constexpr const char16_t* kDeviceName = u"\\Device\\WaitForClose";

// What reached the driver, in order: "surprise", "remove", "cleanup", "close".
std::vector<std::string> g_log;
UNICODE_STRING g_link;  // the interface's link, from AddDevice to REMOVE_DEVICE

NTSTATUS complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI dispatch_file(PDEVICE_OBJECT, PIRP irp)
{
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major != IRP_MJ_CREATE)
        g_log.push_back(major == IRP_MJ_CLEANUP ? "cleanup" : "close");
    return complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    PDEVICE_OBJECT lower = pnp_test::lower_of(fdo);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        const NTSTATUS status = pnp_test::forward_and_wait(lower, irp);
        if (NT_SUCCESS(status))
            IoSetDeviceInterfaceState(&g_link, TRUE);
        return complete(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        g_log.push_back("surprise");
        IoSetDeviceInterfaceState(&g_link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        g_log.push_back("remove");
        RtlFreeUnicodeString(&g_link);
        return pnp_test::remove_fdo(fdo, irp);
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    NTSTATUS status = IoRegisterDeviceInterface(pdo, &kInterface, nullptr, &g_link);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kDeviceName);
    status = pnp_test::add_fdo(driver, pdo, &name);
    if (!NT_SUCCESS(status))
        RtlFreeUnicodeString(&g_link);
    return status;
}

VOID NTAPI unload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = add_device;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_file;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_file;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_file;
    driver->DriverUnload = unload;
    return STATUS_SUCCESS;
}

enum class Path { name, interface };

class PnpSurpriseRemoval : public ntsim_test::PciStandIn {
protected:
    void SetUp() override
    {
        g_log.clear();
        g_link = {};
    }
    PDRIVER_OBJECT start() { return load_and_start(entry, u"waitclose", kHardwareId); }
    static std::u16string through(Path path)
    {
        return path == Path::name ? std::u16string(kDeviceName) : std::u16string(g_link.Buffer, g_link.Length / 2);
    }
};

struct Handles {
    const char* what;
    std::vector<Path> opened;
};

class PnpSurpriseRemovalWaits : public PnpSurpriseRemoval, public ::testing::WithParamInterface<Handles> {};

INSTANTIATE_TEST_SUITE_P(Open, PnpSurpriseRemovalWaits,
                         ::testing::Values(Handles{"None", {}}, Handles{"ByName", {Path::name}},
                                           Handles{"ByInterface", {Path::interface}},
                                           Handles{"ByNameAndInterface", {Path::name, Path::interface}}),
                         [](const auto& info) { return std::string(info.param.what); });

// The stack stays surprise-removed while any handle is open, whether it was opened
// through the device's name or through its interface (on the PDO); the handles'
// cleanup and close still reach the driver, and the last close brings REMOVE_DEVICE.
// Without handles REMOVE_DEVICE follows SURPRISE_REMOVAL at once.
TEST_P(PnpSurpriseRemovalWaits, RemoveDeviceFollowsTheLastClose)
{
    run([&] {
        PDRIVER_OBJECT driver = start();
        std::vector<std::unique_ptr<ntsim_test::UserCaller>> handles;
        for (Path path : GetParam().opened) {
            handles.push_back(std::make_unique<ntsim_test::UserCaller>());
            ASSERT_EQ(handles.back()->open(through(path)), STATUS_SUCCESS);
        }
        ntsim::pnp::surprise_remove(pdo());
        std::vector<std::string> expected = {"surprise"};
        for (auto& handle : handles) {
            ntsim::pnp::wait_idle();
            EXPECT_EQ(g_log, expected);
            EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::SurpriseRemoved);
            handle->close();
            expected.insert(expected.end(), {"cleanup", "close"});
        }
        ntsim::pnp::wait_idle();
        expected.push_back("remove");
        EXPECT_EQ(g_log, expected);
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::Removed);
        finish(driver);
    });
}

// A kernel component's file object (IoGetDeviceObjectPointer) counts as a handle
// until its last dereference, which brings IRP_MJ_CLOSE.
TEST_F(PnpSurpriseRemoval, AKernelFileReferenceHoldsTheRemovalUntilItsLastDereference)
{
    run([&] {
        PDRIVER_OBJECT driver = start();
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, kDeviceName);
        PFILE_OBJECT file;
        PDEVICE_OBJECT device;
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
        ntsim::pnp::surprise_remove(pdo());
        ntsim::pnp::wait_idle();
        EXPECT_EQ(g_log, (std::vector<std::string>{"cleanup", "surprise"}));
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::SurpriseRemoved);
        ObDereferenceObject(file);
        ntsim::pnp::wait_idle();
        EXPECT_EQ(g_log, (std::vector<std::string>{"cleanup", "surprise", "close", "remove"}));
        finish(driver);
    });
}

// A test that ends with a handle open on a surprise-removed stack leaks it: remove_all
// reports it, sends the waiting REMOVE_DEVICE without the close, and closes nothing;
// the handle stays its owner's to close.
TEST_F(PnpSurpriseRemoval, AHandleLeftOpenAtTheEndIsReportedAndNotClosed)
{
    expect_verifier("handle still open");
    run([&] {
        PDRIVER_OBJECT driver = start();
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(kDeviceName), STATUS_SUCCESS);
        ntsim::pnp::surprise_remove(pdo());
        finish(driver);
        EXPECT_EQ(g_log, (std::vector<std::string>{"surprise", "remove"}));
        app.close();
        EXPECT_EQ(g_log, (std::vector<std::string>{"surprise", "remove", "cleanup", "close"}));
    });
}

} // namespace
