// The stand-in disk class driver's SRB road (see disk_class_stand_in.h): each SRB in an
// IRP of its own, the data buffer where the disk's rule puts it, and reads and writes
// split into the pieces the adapter takes, all over the request's one MDL and all in
// flight together.
#include "disk_class_stand_in.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

namespace ntsim_test {

namespace {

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

// One SRB in an IRP of its own: sent by launch(), answered by wait(). The IRP carries
// the request's MDL (not its own: it is taken back before the IRP is freed).
class SrbFlight {
public:
    SrbFlight(PDEVICE_OBJECT target, UCHAR srb_function, const std::vector<UCHAR>& cdb, ULONG direction, PMDL mdl,
              PVOID data_buffer, ULONG transfer_length, const SrbOptions& options)
        : target_(target), sense_length_(options.sense_length)
    {
        srb_ = pool<SCSI_REQUEST_BLOCK>(sizeof(SCSI_REQUEST_BLOCK), NT_TAG("DskS"));
        sense_ = pool<UCHAR>(options.sense_length, NT_TAG("DskE"));
        irp_ = IoAllocateIrp(target->StackSize, FALSE);
        if (!ready())
            return;
        irp_->MdlAddress = mdl;
        srb_->Length = sizeof(SCSI_REQUEST_BLOCK);
        srb_->Function = srb_function;
        srb_->Lun = options.lun;
        srb_->QueueTag = options.queue_tag;
        srb_->QueueAction = options.queue_action;
        srb_->CdbLength = UCHAR(std::min<size_t>(cdb.size(), sizeof srb_->Cdb));
        if (srb_->CdbLength)
            std::memcpy(srb_->Cdb, cdb.data(), srb_->CdbLength);
        srb_->SrbFlags = direction | options.flags | (options.sense_length ? 0 : SRB_FLAGS_DISABLE_AUTOSENSE);
        srb_->DataTransferLength = transfer_length;
        srb_->TimeOutValue = options.timeout_s;
        srb_->DataBuffer = data_buffer;
        srb_->SenseInfoBuffer = sense_;
        srb_->SenseInfoBufferLength = options.sense_length;
        srb_->OriginalRequest = irp_;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp_);
        sp->MajorFunction = IRP_MJ_SCSI;
        sp->Parameters.Scsi.Srb = srb_;
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp_, signal_done, &done_, TRUE, TRUE, TRUE);
    }
    ~SrbFlight()
    {
        if (irp_) {
            irp_->MdlAddress = nullptr;
            IoFreeIrp(irp_);
        }
        for (void* p : {static_cast<void*>(srb_), static_cast<void*>(sense_)})
            if (p)
                ExFreePool(p);
    }
    SrbFlight(const SrbFlight&) = delete;
    SrbFlight& operator=(const SrbFlight&) = delete;

    bool ready() const { return srb_ && (sense_length_ == 0 || sense_) && irp_; }
    void launch()
    {
        if (ready())
            IoCallDriver(target_, irp_);
    }
    SrbResult wait()
    {
        SrbResult result;
        result.pieces = 1;
        if (!ready()) {
            result.status = STATUS_INSUFFICIENT_RESOURCES;
            return result;
        }
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        result.status = irp_->IoStatus.Status;
        result.srb_status = srb_->SrbStatus;
        result.scsi_status = srb_->ScsiStatus;
        result.transferred = srb_->DataTransferLength;
        result.data_buffer = srb_->DataBuffer;
        if (sense_ && (srb_->SrbStatus & SRB_STATUS_AUTOSENSE_VALID))
            result.sense.assign(sense_, sense_ + std::min(srb_->SenseInfoBufferLength, sense_length_));
        return result;
    }

private:
    PDEVICE_OBJECT target_;
    UCHAR sense_length_;
    SCSI_REQUEST_BLOCK* srb_ = nullptr;
    UCHAR* sense_ = nullptr;
    PIRP irp_ = nullptr;
    KEVENT done_;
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
    SrbFlight flight(target, srb_function, cdb, direction, area.mdl(), area.bytes(), transfer_length, options);
    flight.launch();
    SrbResult result = flight.wait();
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
    const ULONG piece_blocks = block_size ? max_transfer_ / block_size : 0;
    if (!acquire()) {
        result.status = STATUS_DEVICE_DOES_NOT_EXIST;
        return result;
    }
    result = transfer_held(write, lba, blocks, block_size, piece_blocks, data);
    release();
    return result;
}

SrbResult StandInDisk::transfer_held(bool write, ULONGLONG lba, ULONG blocks, ULONG block_size, ULONG piece_blocks,
                                     std::vector<UCHAR>* data)
{
    SrbResult result;
    const ULONGLONG total = ULONGLONG(blocks) * block_size;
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
    // Every piece goes down before the first is waited for, as the class driver
    // sends them; the answers are taken in the order of the pieces.
    const ULONG direction = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    std::vector<std::unique_ptr<SrbFlight>> flights;
    for (ULONG done = 0; done < blocks;) {
        const ULONG n = std::min(piece_blocks, blocks - done);
        flights.push_back(std::make_unique<SrbFlight>(lower_, SRB_FUNCTION_EXECUTE_SCSI,
                                                      block_cdb(write, lba + done, n), direction, area.mdl(),
                                                      area.bytes() + done * block_size, n * block_size, SrbOptions{}));
        done += n;
    }
    for (auto& flight : flights)
        flight->launch();
    bool failed = false;
    for (auto& flight : flights) {
        SrbResult piece = flight->wait();
        if (failed)
            continue;
        piece.pieces = ULONG(flights.size());
        piece.transferred += result.transferred;
        if (result.data_buffer)
            piece.data_buffer = result.data_buffer;  // the first piece's, where the request starts
        result = piece;
        failed = !NT_SUCCESS(result.status) || SRB_STATUS(result.srb_status) != SRB_STATUS_SUCCESS;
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
