// The stand-in disk class driver (see disk_class_stand_in.h).
#include "disk_class_stand_in.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <ntsim/io_host.h>
#include <ntsim/mount_manager.h>
#include <ntsim/pnp_manager.h>

#include "disk_layout_stand_in.h"

namespace ntsim_test {

namespace {

// Guards the map of live disks and the hand-over to g_removed. It is not held over calls into the
// kernel or the child.
std::mutex g_lock;
std::map<PDEVICE_OBJECT, StandInDisk*> g_disks;  // by the child PDO
// Disks removed since the driver was loaded: their callers may still hold them.
std::vector<std::unique_ptr<StandInDisk>> g_removed;
ULONG g_next_number = 0;
// Set by DiskClass::load(). When true, a starting disk is announced to the mount manager and
// control() answers the two mount-device queries; otherwise those go down to the child.
bool g_mount_volumes = false;

// GUID_DEVINTERFACE_DISK.
constexpr GUID kDiskInterface = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
constexpr UCHAR kRemovableMedium = 0x80;  // INQUIRY byte 1: RMB

std::u16string number_text(ULONG n)
{
    const std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
}

// Builds the device name and the link name of disk `n`. The counted strings point into the two
// std::u16string members without copying, so they are valid only while this object lives, and a
// copy of it would still point into the original.
struct Names {
    std::u16string device, link;
    UNICODE_STRING device_string, link_string;
    explicit Names(ULONG n)
        : device(u"\\Device\\StandInDisk" + number_text(n)), link(u"\\??\\PhysicalDrive" + number_text(n))
    {
        RtlInitUnicodeString(&device_string, device.c_str());
        RtlInitUnicodeString(&link_string, link.c_str());
    }
};

// Stops the completion at this driver: the dispatch routine that waits on the event owns the IRP
// again and must complete it itself.
NTSTATUS NTAPI signal_done(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The device extension holds just a pointer. The record is allocated apart from the device, so it
// can outlive IoDeleteDevice and stay readable for tests that still hold it.
StandInDisk* disk_of(PDEVICE_OBJECT device) { return *static_cast<StandInDisk**>(device->DeviceExtension); }

// A request that reaches a disk already removed: it fails there, as the class driver
// fails it, and never reaches the child.
NTSTATUS refuse_removed(PIRP irp)
{
    irp->IoStatus.Status = STATUS_DEVICE_DOES_NOT_EXIST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_DOES_NOT_EXIST;
}

// Requests the disk passes down unchanged hold its remove lock until the child has them
// (the child holds its own from there).
NTSTATUS NTAPI pass_down(PDEVICE_OBJECT device, PIRP irp)
{
    StandInDisk* disk = disk_of(device);
    if (!disk->acquire())
        return refuse_removed(irp);
    // The stack location is handed on as it is, without a completion routine. The hold therefore
    // covers the call only, not the time a pended request spends in the child.
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(disk->lower(), irp);
    disk->release();
    return status;
}

NTSTATUS NTAPI dispatch_control(PDEVICE_OBJECT device, PIRP irp);

NTSTATUS NTAPI dispatch_power(PDEVICE_OBJECT device, PIRP irp)
{
    StandInDisk* disk = disk_of(device);
    if (!disk->acquire())
        return refuse_removed(irp);
    const NTSTATUS status = disk->polling().pass_power(disk->lower(), irp);
    disk->release();
    return status;
}

} // namespace

// The driver's routines that set up and tear down its devices' records.
struct DiskClassDriver {
    static NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
};

NTSTATUS NTAPI DiskClassDriver::dispatch_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    StandInDisk* disk = disk_of(device);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // The disk withdraws its polling, volume and interface before the child hears of the surprise
    // removal. The later remove request calls depart() again, which then finds nothing left to
    // withdraw.
    if (minor == IRP_MN_SURPRISE_REMOVAL)
        disk->depart();
    if (minor != IRP_MN_REMOVE_DEVICE && minor != IRP_MN_START_DEVICE)
        return pass_down(device, irp);
    if (!disk->acquire())
        return refuse_removed(irp);
    // The start must succeed below before the disk can send its own requests, so the IRP is caught
    // on its way back and waited for here.
    if (minor == IRP_MN_START_DEVICE) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, signal_done, &done, TRUE, TRUE, TRUE);
        IoCallDriver(disk->lower(), irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // Read before the completion below, after which the IRP may no longer exist. The remove
        // lock is still held, so the disk stays valid through arrive().
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        if (NT_SUCCESS(status))
            disk->arrive();
        disk->release();
        return status;
    }
    // The removal: no new request from here on; the claim goes and the removal goes down
    // to the child, which ends whatever it still holds of the disk's; then the disk waits
    // for every request in flight (its own hold over this one included) before its
    // device goes.
    PDEVICE_OBJECT lower = disk->lower();
    // Makes acquire() refuse from now on. The release of the claim below therefore goes through
    // send() directly: function() would be turned away by its own Hold.
    disk->removing_ = true;
    disk->depart();
    disk->send(SRB_FUNCTION_RELEASE_DEVICE, {}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0, SrbOptions{.sense_length = 0},
               lower);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    // Gives back the hold taken above and waits for the others. Polls do not take this lock, which
    // is why drain() waits for them separately.
    IoReleaseRemoveLockAndWait(&disk->remove_lock_, nullptr);
    disk->polling().drain();
    Names names(disk->number());
    IoDeleteSymbolicLink(&names.link_string);
    // Detached before the device is deleted, and both only after requests and polls have ended,
    // since those still use the stack.
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    std::lock_guard<std::mutex> guard(g_lock);
    g_disks.erase(disk->pdo_);
    // Ownership moves to g_removed, so a pointer obtained from DiskClass::above() stays valid
    // until the next load or unload. Its later calls fail with STATUS_DEVICE_DOES_NOT_EXIST.
    g_removed.emplace_back(disk);
    return status;
}

// Claims the child, creates the named device and its link, then attaches. Each failure undoes what
// came before it: a refused claim needs only the delete, while a failed device or link also gives
// the claim back.
NTSTATUS NTAPI DiskClassDriver::add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    auto* disk = new StandInDisk;
    // Needed before the claim, because function() takes the remove lock.
    IoInitializeRemoveLock(&disk->remove_lock_, 0, 0, 0);
    disk->pdo_ = pdo;
    disk->lower_ = pdo;  // until attached: the claim goes to the child itself
    const SrbResult claim = disk->function(SRB_FUNCTION_CLAIM_DEVICE);
    if (!NT_SUCCESS(claim.status)) {
        delete disk;
        return claim.status;
    }
    // Taken only after the claim succeeded, so a child that refuses uses up no number.
    disk->number_ = g_next_number++;
    Names names(disk->number());
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(StandInDisk*), &names.device_string, FILE_DEVICE_DISK, 0, FALSE, &device);
    if (NT_SUCCESS(status)) {
        status = IoCreateSymbolicLink(&names.link_string, &names.device_string);
        if (!NT_SUCCESS(status))
            IoDeleteDevice(device);
    }
    if (!NT_SUCCESS(status)) {
        disk->function(SRB_FUNCTION_RELEASE_DEVICE);
        delete disk;
        return status;
    }
    *static_cast<StandInDisk**>(device->DeviceExtension) = disk;
    disk->device_ = device;
    // From here on requests go to whatever was on top of the stack at the attach, which need not
    // be the child itself.
    disk->lower_ = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> guard(g_lock);
    // Entered last, so above() never finds a disk that is only half set up.
    g_disks[pdo] = disk;
    return STATUS_SUCCESS;
}

namespace {

VOID NTAPI unload_routine(PDRIVER_OBJECT) {}

NTSTATUS NTAPI entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Fills the whole table first; the three specific routines must be stored after the loop or it
    // would overwrite them.
    for (auto& slot : driver->MajorFunction)
        slot = pass_down;
    driver->MajorFunction[IRP_MJ_PNP] = DiskClassDriver::dispatch_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
    driver->DriverExtension->AddDevice = DiskClassDriver::add_device;
    driver->DriverUnload = unload_routine;
    return STATUS_SUCCESS;
}

} // namespace

std::u16string StandInDisk::link() const { return Names(number_).link; }

namespace {

NTSTATUS NTAPI dispatch_control(PDEVICE_OBJECT device, PIRP irp)
{
    StandInDisk* disk = disk_of(device);
    if (!disk->acquire())
        return refuse_removed(irp);
    bool handled = false;
    const NTSTATUS status = disk->control(irp, &handled);
    // The hold is dropped because pass_down() takes its own. If a removal begins in between,
    // pass_down() refuses the request.
    if (!handled) {
        disk->release();
        return pass_down(device, irp);
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    disk->release();
    return status;
}

// A counted name or id into a METHOD_BUFFERED reply (MOUNTDEV_NAME, MOUNTDEV_UNIQUE_ID):
// STATUS_BUFFER_OVERFLOW with the length alone when only that fits.
NTSTATUS counted_reply(PIRP irp, const void* bytes, size_t length)
{
    // The device name of disk 0 has 20 characters, 40 bytes, so the full reply takes 42. With room
    // for 2 to 41 bytes the caller gets the length 40 and STATUS_BUFFER_OVERFLOW, and can ask
    // again with enough room; with less than 2 it gets an error.
    const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (room < sizeof(USHORT))
        return STATUS_INVALID_PARAMETER;
    const auto counted = USHORT(length);
    std::memcpy(out, &counted, sizeof counted);
    irp->IoStatus.Information = sizeof(USHORT);
    if (room < sizeof(USHORT) + length)
        return STATUS_BUFFER_OVERFLOW;
    std::memcpy(out + sizeof(USHORT), bytes, length);
    irp->IoStatus.Information = sizeof(USHORT) + length;
    return STATUS_SUCCESS;
}

// The partition manager's id of the disk, written the first time the disk starts.
void write_disk_id(PDEVICE_OBJECT pdo, ULONG number)
{
    HANDLE parameters;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &parameters)))
        return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Partmgr");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parameters, nullptr);
    HANDLE partmgr;
    if (NT_SUCCESS(ZwCreateKey(&partmgr, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr))) {
        UNICODE_STRING value;
        RtlInitUnicodeString(&value, u"DiskId");
        ULONG needed = 0;
        // A query without a buffer tells whether the value exists. Only a missing one is written,
        // so an id from an earlier start is kept even if the disk has another number now.
        if (ZwQueryValueKey(partmgr, &value, KeyValuePartialInformation, nullptr, 0, &needed) == STATUS_OBJECT_NAME_NOT_FOUND) {
            char text[40];
            std::snprintf(text, sizeof text, "{5374616e-6449-736b-0000-%012x}", number);
            // The text has 38 characters; the extra one is the terminator, which REG_SZ data
            // includes. Disk 10 ends in 00000000000a.
            const std::u16string id(text, text + std::strlen(text) + 1);
            ZwSetValueKey(partmgr, &value, 0, REG_SZ, const_cast<char16_t*>(id.c_str()), ULONG(id.size() * sizeof(WCHAR)));
        }
        ZwClose(partmgr);
    }
    ZwClose(parameters);
}

} // namespace

// Runs after each successful start, with the remove lock held by the caller. The interface and the
// volume are announced only if they are not announced already, so a restart does not repeat them.
void StandInDisk::arrive()
{
    learn_limits();
    std::vector<UCHAR> inquiry;
    // Asks for the 36 bytes of standard INQUIRY data. The removable bit is looked at only after
    // success, and only a removable medium is polled.
    if (execute({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, SRB_FLAGS_DATA_IN, &inquiry, 36).srb_status == SRB_STATUS_SUCCESS &&
        (inquiry[1] & kRemovableMedium)) {
        removable_ = true;
        device_->Characteristics |= FILE_REMOVABLE_MEDIA;
        polling_.start(lower_);
    }
    UNICODE_STRING link{};
    if (interface_.empty() && NT_SUCCESS(IoRegisterDeviceInterface(pdo_, &kDiskInterface, nullptr, &link))) {
        // Copied before the kernel's string is freed; Length counts bytes, hence the division.
        // depart() needs the name to switch the interface off.
        interface_.assign(reinterpret_cast<const char16_t*>(link.Buffer), link.Length / sizeof(WCHAR));
        IoSetDeviceInterfaceState(&link, TRUE);
        RtlFreeUnicodeString(&link);
    }
    write_disk_id(pdo_, number_);
    if (g_mount_volumes && !volume_) {
        volume_ = true;
        ntsim::mountmgr::volume_arrival(device_);
    }
}

void StandInDisk::depart()
{
    // Safe to repeat: volume_ and interface_ are cleared as they are withdrawn, so a removal after
    // a surprise removal does not announce either twice.
    polling_.stop();
    if (volume_) {
        volume_ = false;
        ntsim::mountmgr::volume_removal(device_);
    }
    if (!interface_.empty()) {
        UNICODE_STRING link;
        link.Buffer = reinterpret_cast<PWSTR>(interface_.data());
        link.Length = link.MaximumLength = USHORT(interface_.size() * sizeof(WCHAR));
        IoSetDeviceInterfaceState(&link, FALSE);
        interface_.clear();
    }
}

bool StandInDisk::acquire()
{
    // The flag closes the gap between the start of a removal and IoReleaseRemoveLockAndWait,
    // during which the lock alone would still grant new holds.
    if (removing_)
        return false;
    return NT_SUCCESS(IoAcquireRemoveLock(&remove_lock_, nullptr));
}

void StandInDisk::release() { IoReleaseRemoveLock(&remove_lock_, nullptr); }

namespace {

// The remove lock over a call of the test's own; `held` false once the disk is removed.
struct Hold {
    StandInDisk* disk;
    bool held;
    explicit Hold(StandInDisk* d) : disk(d), held(d->acquire()) {}
    ~Hold()
    {
        // A refused acquire took nothing, so releasing then would unbalance the lock's count.
        if (held)
            disk->release();
    }
    static SrbResult removed()
    {
        SrbResult r;
        r.status = STATUS_DEVICE_DOES_NOT_EXIST;
        return r;
    }
};

} // namespace

// Answers the requests the disk handles itself. With `handled` false the returned status means
// nothing and the caller passes the IRP down; with it true the caller completes the IRP with that
// status.
NTSTATUS StandInDisk::control(PIRP irp, bool* handled)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    *handled = true;
    irp->IoStatus.Information = 0;
    if (code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX) {
        DiskLayout layout;
        if (!read_layout(this, &layout))
            return STATUS_NO_MEDIA_IN_DEVICE;
        return layout_reply(layout, irp->AssociatedIrp.SystemBuffer, sp->Parameters.DeviceIoControl.OutputBufferLength,
                            &irp->IoStatus.Information);
    }
    if (g_mount_volumes && code == IOCTL_MOUNTDEV_QUERY_DEVICE_NAME) {
        const Names names(number_);
        return counted_reply(irp, names.device.data(), names.device.size() * sizeof(WCHAR));
    }
    if (g_mount_volumes && code == IOCTL_MOUNTDEV_QUERY_UNIQUE_ID) {
        DiskLayout layout;
        // A removable disk gets an id even without a readable layout; a fixed one needs its layout
        // for it.
        if (!read_layout(this, &layout) && !removable_)
            return STATUS_NO_MEDIA_IN_DEVICE;
        const std::vector<UCHAR> id = volume_unique_id(layout, removable_, interface_);
        if (id.empty())
            return STATUS_INVALID_DEVICE_REQUEST;
        return counted_reply(irp, id.data(), id.size());
    }
    *handled = false;
    return STATUS_SUCCESS;
}

SrbResult StandInDisk::execute(const std::vector<UCHAR>& cdb, ULONG direction, std::vector<UCHAR>* data,
                               ULONG transfer_length, const SrbOptions& options)
{
    const Hold hold(this);
    if (!hold.held)
        return Hold::removed();
    return send(SRB_FUNCTION_EXECUTE_SCSI, cdb, direction, data, transfer_length, options, lower_);
}

SrbResult StandInDisk::function(UCHAR srb_function)
{
    const Hold hold(this);
    if (!hold.held)
        return Hold::removed();
    return send(srb_function, {}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0, SrbOptions{.sense_length = 0}, lower_);
}

NTSTATUS StandInDisk::device_control(ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                                     ULONG_PTR* information, bool internal)
{
    const Hold hold(this);
    if (!hold.held)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, lower_, const_cast<void*>(in), in_length, out, out_length,
                                             internal ? TRUE : FALSE, &done, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The I/O manager frees this IRP as it completes, so the result is read from the status block
    // and not from the IRP. Both the block and the event are on this stack, so the wait must not
    // be cut short.
    if (IoCallDriver(lower_, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (information)
        *information = iosb.Information;
    return iosb.Status;
}

PDRIVER_OBJECT DiskClass::load(const std::u16string& id, bool mount_volumes)
{
    g_mount_volumes = mount_volumes;
    g_removed.clear();
    PDRIVER_OBJECT driver = nullptr;
    if (!NT_SUCCESS(ntsim::io::load_driver(entry, u"disk", &driver)))
        return nullptr;
    // Reset before the binding, so the disks added through it are numbered from 0.
    g_next_number = 0;
    ntsim::pnp::bind_driver(id, driver);
    return driver;
}

void DiskClass::unload(PDRIVER_OBJECT driver)
{
    // Unloaded without g_lock held, as a removal takes that lock itself. The records go last, and
    // pointers to removed disks end with them.
    if (driver)
        ntsim::io::unload_driver(driver);
    std::lock_guard<std::mutex> guard(g_lock);
    g_removed.clear();
}

StandInDisk* DiskClass::above(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_disks.find(pdo);
    return it == g_disks.end() ? nullptr : it->second;
}

} // namespace ntsim_test
