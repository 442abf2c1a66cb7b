// The stand-in disk class driver (see disk_class_stand_in.h).
#include "disk_class_stand_in.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <ntsim/io_host.h>
#include <ntsim/pnp_manager.h>

namespace ntsim_test {

namespace {

constexpr UCHAR kUntagged = 0xFF;  // the queue tag of a request sent without tagged queueing

std::mutex g_lock;
std::map<PDEVICE_OBJECT, StandInDisk*> g_disks;  // by the child PDO
ULONG g_next_number = 0;

std::u16string number_text(ULONG n)
{
    const std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
}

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

NTSTATUS NTAPI signal_done(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

StandInDisk* disk_of(PDEVICE_OBJECT device) { return *static_cast<StandInDisk**>(device->DeviceExtension); }

NTSTATUS NTAPI pass_down(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(disk_of(device)->lower(), irp);
}

NTSTATUS NTAPI dispatch_power(PDEVICE_OBJECT device, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(disk_of(device)->lower(), irp);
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
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_REMOVE_DEVICE)
        return pass_down(device, irp);
    disk->function(SRB_FUNCTION_RELEASE_DEVICE);
    PDEVICE_OBJECT lower = disk->lower();
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    Names names(disk->number());
    IoDeleteSymbolicLink(&names.link_string);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_disks.erase(disk->pdo_);
    }
    delete disk;
    return status;
}

NTSTATUS NTAPI DiskClassDriver::add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    auto* disk = new StandInDisk;
    disk->pdo_ = pdo;
    disk->lower_ = pdo;  // until attached: the claim goes to the child itself
    const SrbResult claim = disk->function(SRB_FUNCTION_CLAIM_DEVICE);
    if (!NT_SUCCESS(claim.status)) {
        delete disk;
        return claim.status;
    }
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
    disk->lower_ = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> guard(g_lock);
    g_disks[pdo] = disk;
    return STATUS_SUCCESS;
}

namespace {

VOID NTAPI unload_routine(PDRIVER_OBJECT) {}

NTSTATUS NTAPI entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& slot : driver->MajorFunction)
        slot = pass_down;
    driver->MajorFunction[IRP_MJ_PNP] = DiskClassDriver::dispatch_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
    driver->DriverExtension->AddDevice = DiskClassDriver::add_device;
    driver->DriverUnload = unload_routine;
    return STATUS_SUCCESS;
}

template <typename T>
T* pool(ULONG bytes, ULONG tag)
{
    if (bytes == 0)
        return nullptr;
    auto* p = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, bytes, tag));
    if (p)
        std::memset(p, 0, bytes);
    return p;
}

} // namespace

std::u16string StandInDisk::link() const { return Names(number_).link; }

SrbResult StandInDisk::send(UCHAR srb_function, const std::vector<UCHAR>& cdb, ULONG direction, std::vector<UCHAR>* data,
                            ULONG transfer_length, const SrbOptions& options, PDEVICE_OBJECT target)
{
    SrbResult result;
    auto* srb = pool<SCSI_REQUEST_BLOCK>(sizeof(SCSI_REQUEST_BLOCK), NT_TAG("DskS"));
    auto* sense = pool<UCHAR>(options.sense_length, NT_TAG("DskE"));
    auto* buffer = pool<UCHAR>(transfer_length, NT_TAG("DskD"));
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    PMDL mdl = buffer && irp ? IoAllocateMdl(buffer, transfer_length, FALSE, FALSE, irp) : nullptr;
    if (!srb || (options.sense_length && !sense) || (transfer_length && !mdl) || !irp) {
        result.status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        if (mdl)
            MmBuildMdlForNonPagedPool(mdl);
        if (data && (direction & SRB_FLAGS_DATA_OUT) && buffer)
            std::memcpy(buffer, data->data(), std::min<size_t>(data->size(), transfer_length));
        srb->Length = sizeof(SCSI_REQUEST_BLOCK);
        srb->Function = srb_function;
        srb->Lun = options.lun;
        srb->QueueTag = kUntagged;
        srb->QueueAction = SRB_SIMPLE_TAG_REQUEST;
        srb->CdbLength = UCHAR(std::min<size_t>(cdb.size(), sizeof srb->Cdb));
        if (srb->CdbLength)
            std::memcpy(srb->Cdb, cdb.data(), srb->CdbLength);
        srb->SrbFlags = direction | options.flags | (options.sense_length ? 0 : SRB_FLAGS_DISABLE_AUTOSENSE);
        srb->DataTransferLength = transfer_length;
        srb->TimeOutValue = options.timeout_s;
        srb->DataBuffer = mdl ? MmGetMdlVirtualAddress(mdl) : nullptr;
        srb->SenseInfoBuffer = sense;
        srb->SenseInfoBufferLength = options.sense_length;
        srb->OriginalRequest = irp;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_SCSI;
        sp->Parameters.Scsi.Srb = srb;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, signal_done, &done, TRUE, TRUE, TRUE);
        IoCallDriver(target, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        result.status = irp->IoStatus.Status;
        result.srb_status = srb->SrbStatus;
        result.scsi_status = srb->ScsiStatus;
        result.transferred = srb->DataTransferLength;
        result.data_buffer = srb->DataBuffer;
        if (sense && (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID))
            result.sense.assign(sense, sense + std::min(srb->SenseInfoBufferLength, options.sense_length));
        if (data && (direction & SRB_FLAGS_DATA_IN))
            data->assign(buffer, buffer + transfer_length);
    }
    if (irp) {
        irp->MdlAddress = nullptr;
        IoFreeIrp(irp);
    }
    if (mdl)
        IoFreeMdl(mdl);
    for (void* p : {static_cast<void*>(srb), static_cast<void*>(sense), static_cast<void*>(buffer)})
        if (p)
            ExFreePool(p);
    return result;
}

SrbResult StandInDisk::execute(const std::vector<UCHAR>& cdb, ULONG direction, std::vector<UCHAR>* data,
                               ULONG transfer_length, const SrbOptions& options)
{
    return send(SRB_FUNCTION_EXECUTE_SCSI, cdb, direction, data, transfer_length, options, lower_);
}

SrbResult StandInDisk::function(UCHAR srb_function)
{
    return send(srb_function, {}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0, SrbOptions{.sense_length = 0}, lower_);
}

namespace {

std::vector<UCHAR> cdb10(UCHAR opcode, ULONG lba, USHORT blocks)
{
    return {opcode, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, UCHAR(blocks >> 8), UCHAR(blocks), 0};
}

} // namespace

SrbResult StandInDisk::read(ULONG lba, USHORT blocks, ULONG block_size, std::vector<UCHAR>* data)
{
    return execute(cdb10(SCSIOP_READ, lba, blocks), SRB_FLAGS_DATA_IN, data, blocks * block_size);
}

SrbResult StandInDisk::write(ULONG lba, const std::vector<UCHAR>& data, ULONG block_size)
{
    std::vector<UCHAR> out = data;
    const auto blocks = USHORT(data.size() / block_size);
    return execute(cdb10(SCSIOP_WRITE, lba, blocks), SRB_FLAGS_DATA_OUT, &out, blocks * block_size);
}

NTSTATUS StandInDisk::device_control(ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                                     ULONG_PTR* information, bool internal)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, lower_, const_cast<void*>(in), in_length, out, out_length,
                                             internal ? TRUE : FALSE, &done, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (IoCallDriver(lower_, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (information)
        *information = iosb.Information;
    return iosb.Status;
}

PDRIVER_OBJECT DiskClass::load(const std::u16string& id)
{
    PDRIVER_OBJECT driver = nullptr;
    if (!NT_SUCCESS(ntsim::io::load_driver(entry, u"disk", &driver)))
        return nullptr;
    g_next_number = 0;
    ntsim::pnp::bind_driver(id, driver);
    return driver;
}

void DiskClass::unload(PDRIVER_OBJECT driver)
{
    if (driver)
        ntsim::io::unload_driver(driver);
}

StandInDisk* DiskClass::above(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_disks.find(pdo);
    return it == g_disks.end() ? nullptr : it->second;
}

} // namespace ntsim_test
