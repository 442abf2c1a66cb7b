// The I/O manager's side for the host: loading and unloading drivers, what the
// PnP manager tells the I/O manager about the devices it enumerates, and system
// events tests trigger. Tests and the rest of ntsim call these; drivers never do.
#pragma once

#include <string>
#include <vector>

#include <nt/host/kernel.h>

namespace ntsim::io {

// Creates the driver object of service `service` ("\Driver\<service>", registry path
// "\Registry\Machine\System\CurrentControlSet\Services\<service>", created when missing)
// and calls DriverEntry at PASSIVE_LEVEL. On success *driver is the loaded driver;
// on failure the driver object is released and DriverEntry's status returned.
// The PnP manager adds devices afterwards through DriverExtension->AddDevice.
NTSTATUS load_driver(PDRIVER_INITIALIZE entry, const std::u16string& service, PDRIVER_OBJECT* driver);

// Code elsewhere in ntsim that calls into a driver (AddDevice, for one) does so
// inside a DriverScope (io_internal.h), so that what the driver creates there is
// charged to it at unload.

// Calls DriverUnload, then reports through the verifier everything the driver
// still holds: device objects, work items, IRPs, symbolic links, enabled device
// interfaces, shutdown notifications. The driver object is released either way.
// A driver without DriverUnload cannot be unloaded: that is reported too.
void unload_driver(PDRIVER_OBJECT driver);

// What the PnP manager knows about a PDO: its instance path (which IoRegisterDeviceInterface
// and IoOpenDeviceRegistryKey build on) and the properties IoGetDeviceProperty returns.
void set_device_instance(PDEVICE_OBJECT pdo, const std::u16string& instance_path);
void set_device_property(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, const void* data, size_t length);
void set_device_property(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG value);
void set_device_property(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, const std::u16string& text);
void set_device_property(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                         const std::vector<std::u16string>& multi);

// The links of a PDO's registered interfaces, enabled or not.
std::vector<std::u16string> device_interfaces(PDEVICE_OBJECT pdo, bool enabled_only);

// System shutdown: IRP_MJ_SHUTDOWN to every device registered for it.
void send_shutdown();

} // namespace ntsim::io
