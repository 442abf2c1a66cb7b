// The Plug and Play manager as tests and tools drive it: which driver serves
// which hardware identifier, the machine's PCI functions as devices, and the
// device-tree operations a user or the hardware would cause (start, stop,
// removal, surprise removal, safe removal, re-enumeration). Every operation runs
// on the PnP thread at PASSIVE_LEVEL, one at a time; these calls queue it and
// wait for it (call them from a simulated PASSIVE_LEVEL thread, e.g. the test body).
//
// Drivers see the PnP manager only through IRP_MJ_PNP requests,
// IoInvalidateDeviceRelations and IoInvalidateDeviceState.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nt/kernel.h>

namespace ntsim::pnp {

// Lets `driver` (loaded with io::load_driver) serve devices that report `id` as a
// hardware or compatible identifier (compared without case). Hardware identifiers
// are tried first, each list in its order.
void bind_driver(const std::u16string& id, PDRIVER_OBJECT driver);

// Whether the PCI bus driver grants message-signalled interrupts to functions
// with an MSI capability (default yes); without, they get their line.
void allow_message_interrupts(bool allowed);

// Scans the attached machine's configuration space and makes a PDO for every
// function with a type-0 header; starts each one a driver is bound to (AddDevice,
// resources, START_DEVICE) and then enumerates its children the same way.
void enumerate_machine();
// As enumerate_machine, but the PnP manager stops after AddDevice: each function a
// driver is bound to gets its stack and stays in state Added, not started, until
// start(pdo) gives it resources and START_DEVICE. Lets a test see what AddDevice left
// before the start runs. Removing an added device sends only REMOVE_DEVICE, as a
// device that never started gets no query and no surprise removal.
void add_machine();
// The PDO of a PCI function, or nullptr.
PDEVICE_OBJECT pci_pdo(uint8_t bus, uint8_t dev, uint8_t fn);

// SurpriseRemoved: the hardware went away and the device waits for its REMOVE_DEVICE
// (see surprise_remove); Removed once it had it.
enum class DeviceState { NoDriver, Added, Started, StartFailed, QueryStopped, Stopped, QueryRemoved, SurpriseRemoved, Removed };
// The state of the device node of a PDO (Removed when there is no node).
DeviceState state(PDEVICE_OBJECT pdo);
// The child PDOs the device's stack reported in its last bus relations.
std::vector<PDEVICE_OBJECT> children(PDEVICE_OBJECT pdo);

// QUERY_STOP_DEVICE, then STOP_DEVICE; CANCEL_STOP_DEVICE when the query fails
// (its status is returned).
NTSTATUS stop(PDEVICE_OBJECT pdo);
// Starts a stopped, added (add_machine) or driverless device: resources and START_DEVICE.
NTSTATUS start(PDEVICE_OBJECT pdo);
// Orderly removal of the device and everything below it: QUERY_REMOVE_DEVICE
// children first, CANCEL_REMOVE_DEVICE to those queried when one refuses,
// otherwise REMOVE_DEVICE children first. A device its bus driver still has
// (its PDO was not deleted) keeps its node in state Removed, without a driver,
// until its bus reports it missing or its parent is removed; it then gets
// REMOVE_DEVICE once more (its bus driver deletes the PDO there).
NTSTATUS remove(PDEVICE_OBJECT pdo);
// Safe removal as a user asks for it: RemovalRelations and EjectionRelations
// queries, the capabilities, the orderly removal; then, when the capabilities
// say EjectSupported, IRP_MN_EJECT to the PDO (its status is returned).
NTSTATUS eject(PDEVICE_OBJECT pdo);
// The hardware went away: SURPRISE_REMOVAL to the device and everything below it,
// children first (to each stack a function driver started), and each device is
// SurpriseRemoved. As on Windows, a device's REMOVE_DEVICE follows only once every
// file object open on a device of its stack (by name or interface, or a kernel
// reference) is closed, and a parent's only after its children's: the last
// IRP_MJ_CLOSE sends the waiting REMOVE_DEVICEs on the PnP thread, children first.
// Returns once SURPRISE_REMOVAL is done (and the REMOVE_DEVICEs nothing held up).
// The same holds when a bus stops reporting a child, a function leaves the machine
// (rescan) or a device reports itself failed. An orderly removal (remove, eject)
// reaching a device that waits sends it no query and leaves it waiting.
void surprise_remove(PDEVICE_OBJECT pdo);
// Re-scans the machine (the root bus was invalidated): functions that vanished
// are surprise-removed, new ones are added and started.
void rescan();
// DEVICE_USAGE_NOTIFICATION to the device's stack; returns its status.
NTSTATUS usage_notification(PDEVICE_OBJECT pdo, DEVICE_USAGE_NOTIFICATION_TYPE type, bool in_path);
// Waits until the PnP thread has done everything queued (e.g. after a driver
// called IoInvalidateDeviceRelations, or a last close let a waiting removal go on);
// a REMOVE_DEVICE still waiting for handles is not waited for.
void wait_idle();

// Removes every device (orderly, children first), deletes the PCI bus driver's
// PDOs and unloads it: the end of a test. Forgets the bindings. A handle still open
// on a surprise-removed stack is a leak: a verifier failure ("handle still open"),
// and the waiting REMOVE_DEVICE is sent without it; the handle is not closed.
void remove_all();

} // namespace ntsim::pnp
