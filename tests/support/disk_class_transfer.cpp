// The stand-in disk class driver's SRB road (see disk_class_stand_in.h): one SRB in an
// IRP of its own, the data buffer where the disk's rule puts it, and reads and writes
// split into the pieces the adapter takes, all over the request's one MDL.
#include "disk_class_stand_in.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

namespace ntsim_test {

namespace {

constexpr UCHAR kUntagged = 0xFF;       // the queue tag of a request sent without tagged queueing
constexpr ULONG kOffsetStep = 512;      // data buffers start on a multiple of this in their page...
constexpr ULONG kOffsetSteps = 8;       // ...rotating through this many places
constexpr ULONGLONG kLba32End = 1ull << 32;
constexpr ULONG kMaxUlong = std::numeric_limits<ULONG>::max();

NTSTATUS NTAPI signal_done(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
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

// A request's data buffer: pool of at least a page (so the block starts on one), the
// buffer `offset` bytes into it, described by one MDL whose pages are locked and not
// mapped, as the I/O manager hands a request's buffer to the class driver.
class DataArea {
public:
    DataArea(ULONG length, ULONG offset)
    {
        if (length == 0)
            return;
        block_ = pool<UCHAR>(std::max<ULONG>(PAGE_SIZE, offset + length), NT_TAG("DskD"));
        mdl_ = block_ ? IoAllocateMdl(block_ + offset, length, FALSE, FALSE, nullptr) : nullptr;
        if (mdl_)
            MmProbeAndLockPages(mdl_, KernelMode, IoWriteAccess);
    }
    ~DataArea()
    {
        if (mdl_) {
            MmUnlockPages(mdl_);
            IoFreeMdl(mdl_);
        }
        if (block_)
            ExFreePool(block_);
    }
    DataArea(const DataArea&) = delete;
    DataArea& operator=(const DataArea&) = delete;
    PMDL mdl() const { return mdl_; }
    UCHAR* bytes() const { return mdl_ ? static_cast<UCHAR*>(MmGetMdlVirtualAddress(mdl_)) : nullptr; }

private:
    UCHAR* block_ = nullptr;
    PMDL mdl_ = nullptr;
};

ULONG buffer_offset(ULONG request) { return request % kOffsetSteps * kOffsetStep; }

// READ or WRITE of `n` blocks at `lba`: the 10-byte form while it reaches, else the 16-byte one.
std::vector<UCHAR> block_cdb(bool write, ULONGLONG lba, ULONG n)
{
    if (lba + n <= kLba32End && n <= 0xFFFF)
        return {UCHAR(write ? SCSIOP_WRITE : SCSIOP_READ), 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8),
                UCHAR(lba), 0, UCHAR(n >> 8), UCHAR(n), 0};
    std::vector<UCHAR> cdb(16, 0);
    cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
    for (int i = 0; i < 8; i++)
        cdb[2 + i] = UCHAR(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; i++)
        cdb[10 + i] = UCHAR(n >> (24 - 8 * i));
    return cdb;
}

} // namespace

SrbResult StandInDisk::send_srb(UCHAR srb_function, const std::vector<UCHAR>& cdb, ULONG direction, PMDL mdl,
                                PVOID data_buffer, ULONG transfer_length, const SrbOptions& options,
                                PDEVICE_OBJECT target)
{
    SrbResult result;
    result.pieces = 1;
    auto* srb = pool<SCSI_REQUEST_BLOCK>(sizeof(SCSI_REQUEST_BLOCK), NT_TAG("DskS"));
    auto* sense = pool<UCHAR>(options.sense_length, NT_TAG("DskE"));
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!srb || (options.sense_length && !sense) || !irp) {
        result.status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        irp->MdlAddress = mdl;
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
        srb->DataBuffer = data_buffer;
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
    }
    if (irp) {
        irp->MdlAddress = nullptr;  // the request's, not the IRP's
        IoFreeIrp(irp);
    }
    for (void* p : {static_cast<void*>(srb), static_cast<void*>(sense)})
        if (p)
            ExFreePool(p);
    return result;
}

SrbResult StandInDisk::send(UCHAR srb_function, const std::vector<UCHAR>& cdb, ULONG direction,
                            std::vector<UCHAR>* data, ULONG transfer_length, const SrbOptions& options,
                            PDEVICE_OBJECT target)
{
    const DataArea area(transfer_length, transfer_length ? buffer_offset(data_requests_++) : 0);
    if (transfer_length && !area.mdl()) {
        SrbResult failed;
        failed.status = STATUS_INSUFFICIENT_RESOURCES;
        return failed;
    }
    if (data && (direction & SRB_FLAGS_DATA_OUT) && transfer_length)
        std::memcpy(area.bytes(), data->data(), std::min<size_t>(data->size(), transfer_length));
    SrbResult result =
        send_srb(srb_function, cdb, direction, area.mdl(), area.bytes(), transfer_length, options, target);
    if (data && (direction & SRB_FLAGS_DATA_IN) && result.status != STATUS_INSUFFICIENT_RESOURCES)
        data->assign(area.bytes(), area.bytes() + transfer_length);
    return result;
}

void StandInDisk::learn_limits()
{
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageAdapterProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_ADAPTER_DESCRIPTOR adapter{};
    ULONG_PTR got = 0;
    max_transfer_ = PAGE_SIZE;
    if (!NT_SUCCESS(device_control(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &adapter, sizeof adapter, &got)) ||
        got < offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask))
        return;
    const ULONG pages = adapter.MaximumPhysicalPages ? adapter.MaximumPhysicalPages - 1 : 0;
    const ULONG by_pages = pages >= kMaxUlong / PAGE_SIZE ? kMaxUlong : pages * PAGE_SIZE;
    max_transfer_ = std::max<ULONG>(PAGE_SIZE, std::min(adapter.MaximumTransferLength, by_pages));
}

SrbResult StandInDisk::transfer(bool write, ULONGLONG lba, ULONG blocks, ULONG block_size, std::vector<UCHAR>* data)
{
    SrbResult result;
    const ULONGLONG total = ULONGLONG(blocks) * block_size;
    const ULONG piece_blocks = block_size ? max_transfer_ / block_size : 0;
    if (blocks == 0 || piece_blocks == 0 || total > kMaxUlong) {
        result.status = STATUS_INVALID_PARAMETER;
        return result;
    }
    const DataArea area(ULONG(total), buffer_offset(data_requests_++));
    if (!area.mdl()) {
        result.status = STATUS_INSUFFICIENT_RESOURCES;
        return result;
    }
    if (write)
        std::memcpy(area.bytes(), data->data(), std::min<size_t>(data->size(), total));
    const ULONG direction = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    for (ULONG done = 0; done < blocks;) {
        const ULONG n = std::min(piece_blocks, blocks - done);
        SrbResult piece = send_srb(SRB_FUNCTION_EXECUTE_SCSI, block_cdb(write, lba + done, n), direction,
                                   area.mdl(), area.bytes() + done * block_size, n * block_size, SrbOptions{}, lower_);
        piece.pieces += result.pieces;
        piece.transferred += result.transferred;
        if (result.pieces)
            piece.data_buffer = result.data_buffer;  // the first piece's, where the request starts
        result = piece;
        if (!NT_SUCCESS(result.status) || SRB_STATUS(result.srb_status) != SRB_STATUS_SUCCESS)
            break;
        done += n;
    }
    if (!write && data)
        data->assign(area.bytes(), area.bytes() + total);
    return result;
}

SrbResult StandInDisk::read(ULONG lba, USHORT blocks, ULONG block_size, std::vector<UCHAR>* data)
{
    return transfer(false, lba, blocks, block_size, data);
}

SrbResult StandInDisk::write(ULONG lba, const std::vector<UCHAR>& data, ULONG block_size)
{
    std::vector<UCHAR> out = data;
    return transfer(true, lba, ULONG(data.size() / block_size), block_size, &out);
}

} // namespace ntsim_test
