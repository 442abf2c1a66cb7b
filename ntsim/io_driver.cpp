// Loading and unloading drivers, with the verifier's checks of what a driver
// leaves behind; system shutdown notification.
#include <new>

#include "core.h"
#include "hal_machine.h"
#include "io_device.h"
#include "io_host.h"
#include "io_state.h"
#include "registry_store.h"

namespace ntsim::io {

namespace {

// Takes a driver from a freshly built driver object through its entry routine to unload, and sends
// shutdown requests to the devices registered for them. load_driver hands its block to the object
// table, whose callback deletes it, so a failed load and unload_driver both end in release. Both
// run check_leftovers first, because it still reads the driver object. Shared state is read and
// changed under table_lock, which is dropped before driver code is called.
_OBJECT_TYPE driver_type{"Driver"};
constexpr CSHORT kIoTypeDriver = 4;

// What the system puts in every MajorFunction slot a driver leaves empty.
NTSTATUS NTAPI invalid_request(PDEVICE_OBJECT device, PIRP irp)
{
    UNREFERENCED_PARAMETER(device);
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The status is returned as a constant because the IRP must not be touched once it has been
    // completed.
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The driver object with its extension and the strings it points at, in one block.
struct DriverBlock {
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
    std::u16string name;
    std::u16string service;
    std::u16string registry_path;
    // Handed to the entry routine; it points into registry_path, so it stays valid as long as the
    // block does.
    UNICODE_STRING registry;
};

// Points s at the text's own buffer without copying, so the text must outlive s and stay
// unchanged. Lengths are in bytes: eight characters give 16.
void counted(UNICODE_STRING* s, std::u16string& text)
{
    s->Buffer = text.data();
    s->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s->MaximumLength = s->Length;
}

void release(PDRIVER_OBJECT driver)
{
    core().objects.dereference("unload", driver);
}

// One verifier failure per thing the driver still holds.
void check_leftovers(PDRIVER_OBJECT driver)
{
    std::vector<std::string> leaks;
    std::string who = narrow(from_unicode(&driver->DriverName));
    {
        std::lock_guard<std::mutex> lock(table_lock());
        IoState& s = state();
        for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice)
            leaks.push_back("device object " + hex(d) + " still exists");
        for (const auto& [item, rec] : s.work_items)
            if (rec.driver == driver)
                leaks.push_back("work item " + hex(item) + " is still allocated");
        for (PIRP irp : s.irps.held_by(driver))
            leaks.push_back("IRP " + hex(irp) + " is still alive");
        // Links that carry a device come from IoSetDeviceInterfaceState; the interface check below
        // covers those, so they are not reported twice.
        for (const auto& [name, link] : s.links)
            if (link.created_by == driver && !link.device)
                leaks.push_back("symbolic link " + narrow(name) + " still exists");
        for (const auto& i : s.interfaces)
            if (i.enabled && (i.enabled_by == driver || (i.pdo && i.pdo->DriverObject == driver)))
                leaks.push_back("device interface " + narrow(i.link) + " is still enabled");
        for (const auto& [device, rec] : s.devices)
            if (rec.shutdown_registered && device->DriverObject == driver)
                leaks.push_back("shutdown notification of device " + hex(device) + " is still registered");
    }
    // The texts are complete by now, so reporting needs no table lock.
    for (const auto& text : leaks)
        violation("unload", who + ": " + text + " at unload");
}

} // namespace

NTSTATUS load_driver(PDRIVER_INITIALIZE entry, const std::u16string& service, PDRIVER_OBJECT* out)
{
    *out = nullptr;
    // The braces zero the driver object, so fields not set below, such as DriverUnload and
    // DeviceObject, are null until the driver fills them in.
    auto block = new DriverBlock{};
    block->name = u"\\Driver\\" + service;
    block->service = service;
    block->registry_path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
    PDRIVER_OBJECT driver = &block->object;
    driver->Type = kIoTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &block->extension;
    block->extension.DriverObject = driver;
    counted(&driver->DriverName, block->name);
    counted(&block->extension.ServiceKeyName, block->service);
    counted(&block->registry, block->registry_path);
    driver->DriverInit = entry;
    for (auto& slot : driver->MajorFunction)
        slot = invalid_request;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        std::shared_ptr<registry::Key> key;
        bool created;
        state().registry.create(nullptr, block->registry_path, true, &key, &created);
    }
    core().objects.insert(driver, &driver_type, "driver object " + narrow(block->name), [block] { delete block; });

    NTSTATUS status;
    {
        // Charges what the entry routine creates to this driver, which is how check_leftovers
        // later recognises it.
        DriverScope scope(driver);
        status = entry(driver, &block->registry);
    }
    if (!NT_SUCCESS(status)) {
        // The system unloads a driver whose DriverEntry fails without calling DriverUnload;
        // whatever DriverEntry left behind is a leak.
        check_leftovers(driver);
        release(driver);
        return status;
    }
    *out = driver;
    return STATUS_SUCCESS;
}

void unload_driver(PDRIVER_OBJECT driver)
{
    // Comes first so that DriverUnload does not tear down data that one of the driver's queued
    // work routines still uses.
    wait_for_work_items(driver);
    if (!driver->DriverUnload) {
        violation("unload", narrow(from_unicode(&driver->DriverName)) + " has no DriverUnload and cannot be unloaded");
    } else {
        DriverScope scope(driver);
        driver->DriverUnload(driver);
    }
    check_leftovers(driver);
    hal::check_unload(driver);
    release(driver);
}

void send_shutdown()
{
    // The devices are collected first because their dispatch routines must run without the table
    // lock.
    std::vector<PDEVICE_OBJECT> devices;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        for (const auto& [device, rec] : state().devices)
            if (rec.shutdown_registered)
                devices.push_back(device);
    }
    for (PDEVICE_OBJECT device : devices) {
        KEVENT event;
        IO_STATUS_BLOCK iosb;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, device, nullptr, 0, nullptr, &event, &iosb);
        // The event and status block live in this stack frame, so a pending request has to finish
        // before the loop goes on. Any other status needs no wait, and a device whose IRP could
        // not be built is skipped.
        if (irp && IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
}

} // namespace ntsim::io
