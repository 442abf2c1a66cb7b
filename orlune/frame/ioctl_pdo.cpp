// Device control of the child disks: SCSI pass-through (buffered and direct),
// the SFFDISK device command and the storage property query. Every request
// that carries SCSI becomes an SRB for the function device's StartIo.
#include "icon.h"
#include <nt/kernel.h>

#include <nt/ext/user_buffer.h>

#include "general.h"
#include "ioctl_pdo.h"
#include "../pnp/pnp_pdo.h"
#include "../scsi/scsi_sense.h"
#include "trace.h"

namespace {

// Both pass-through structures hold a Cdb array of this size, and new_ctx copies the whole array,
// so a CdbLength above it has to be refused before the context is built.
constexpr ULONG MAX_CDB = 16;

// What travels with an SRB request of a child until its completion.
struct passthrough_ctx {
    // Embedded rather than pointed to, so the SRB stays valid for the lower device until the
    // completion routine frees the whole context, even when the dispatch routine has returned by
    // then.
    SCSI_REQUEST_BLOCK srb;
    // Leads the completion back to the remove lock that PdoDispDeviceIoControl took on this child.
    pdo_pdx* child;
    PMDL mdl;      // direct: the locked caller buffer
    HANDLE secure; // direct: the secured range
};

// The miniport descriptor of the storage property query.
struct miniport_descriptor {
    ULONG Version;
    ULONG Size;
    ULONG Portdriver;
    BOOLEAN LUNResetSupported;
    BOOLEAN TargetResetSupported;
    USHORT IoTimeoutValue;
    BOOLEAN ExtraIoInfoSupported;
    UCHAR Reserved0[3];
    ULONG Reserved1;
};
// Nothing may shift these offsets: three ULONGs fill 12 bytes, two BOOLEANs bring IoTimeoutValue
// to 14, ExtraIoInfoSupported follows at 16, and Reserved1 at 20 ends the structure at 24.
static_assert(sizeof(miniport_descriptor) == 24 && offsetof(miniport_descriptor, IoTimeoutValue) == 14,
              "miniport_descriptor layout");
// The raw inquiry bytes end at 72, then each string keeps one zero byte behind it: vendor 72 + 8 +
// 1 = 81, product 81 + 16 + 1 = 98, revision 98 + 4 + 1 = 103.
constexpr ULONG DEVICE_DESCRIPTOR_SIZE = 103;
constexpr ULONG INQUIRY_STANDARD = 36;

struct ioctl_buffers {
    PUCHAR buffer;
    ULONG in, out;
    // The I/O manager allocates one system buffer for a buffered request, as long as the larger of
    // the two lengths: 44 bytes in and 600 out give 600. This bounds kernel access, while out
    // alone bounds what can go back to the caller.
    ULONG size() const { return in > out ? in : out; }
};

ioctl_buffers buffers_of(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return {static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer), stack->Parameters.DeviceIoControl.InputBufferLength,
            stack->Parameters.DeviceIoControl.OutputBufferLength};
}

// [offset, offset + length) lies inside a buffer of `size` bytes.
bool inside(ULONGLONG offset, ULONGLONG length, ULONG size) { return offset + length <= size; }

// The caller owns the returned context until send_srb passes it to a completion routine. No lock
// is taken here, so an error path before sending frees just the memory.
passthrough_ctx* new_ctx(pdo_pdx* child, UCHAR tag, UCHAR cdb_length, const UCHAR* cdb)
{
    auto* ctx = static_cast<passthrough_ctx*>(alloc_pool(sizeof(passthrough_ctx), POOL_TAG_DEVICE));
    if (ctx == nullptr)
        return nullptr;
    // The later code relies on the zeros: direct_done takes a null mdl to mean that no pages were
    // locked, and a request without data keeps a null DataBuffer.
    RtlZeroMemory(ctx, sizeof(*ctx));
    ctx->child = child;
    PSCSI_REQUEST_BLOCK srb = &ctx->srb;
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->Lun = static_cast<UCHAR>(child->uLunNum);
    srb->QueueTag = srb->QueueAction = tag;
    srb->CdbLength = cdb_length;
    // Copies all 16 bytes whatever cdb_length says, so cdb must point to a full array; a null cdb
    // leaves the command block zeroed.
    if (cdb)
        RtlCopyMemory(srb->Cdb, cdb, MAX_CDB);
    return ctx;
}

// A transfer of zero bytes gets neither direction flag, whatever data_in holds. Otherwise any
// nonzero data_in means device to host.
ULONG direction_flags(UCHAR data_in, ULONG length)
{
    if (length == 0)
        return 0;
    return data_in ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
}

// After this call the IRP and ctx belong to the lower device and the completion routine and must
// not be touched, since both may already be gone. The result of IoCallDriver is dropped because
// the callers have marked the IRP pending and return STATUS_PENDING.
void send_srb(PIRP Irp, PDEVICE_OBJECT target, passthrough_ctx* ctx, PIO_COMPLETION_ROUTINE done)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->MinorFunction = 1;
    next->Parameters.Scsi.Srb = &ctx->srb;
    // The three TRUE values run the routine on success, error and cancellation alike; skipping one
    // of them would leak the context and leave the remove lock held.
    IoSetCompletionRoutine(Irp, done, ctx, TRUE, TRUE, TRUE);
    IoCallDriver(target, Irp);
}

void free_ctx(passthrough_ctx* ctx)
{
    // The lock is reached through ctx, so it has to be released before the memory is freed.
    release_removelock(&ctx->child->RemoveLock);
    ExFreePoolWithTag(ctx, POOL_TAG_DEVICE);
}

NTSTATUS NTAPI buffered_done(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    auto* ctx = static_cast<passthrough_ctx*>(Context);
    // A completion routine that lets completion go on must pass the pending mark up to its own
    // stack location.
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    auto* spt = static_cast<PSCSI_PASS_THROUGH>(Irp->AssociatedIrp.SystemBuffer);
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        spt->ScsiStatus = SCSISTAT_GOOD;
        // The I/O manager copies back from the start of the system buffer, so the count must
        // include everything in front of the data: offset 80 with 512 bytes read gives 592.
        Irp->IoStatus.Information = spt->DataBufferOffset + spt->DataTransferLength;
    } else {
        // The failing IRP status is left as it is here, whereas direct_done turns a failure with
        // valid sense data into success.
        spt->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        Irp->IoStatus.Information = spt->SenseInfoOffset + spt->SenseInfoLength;
    }
    free_ctx(ctx);
    return STATUS_SUCCESS;
}

NTSTATUS scsi_pass_through(pdo_pdx* child, PIRP Irp)
{
    const ioctl_buffers b = buffers_of(Irp);
    if (b.buffer == nullptr)
        return STATUS_NOT_SUPPORTED;
    if (b.in < sizeof(SCSI_PASS_THROUGH))
        return STATUS_INVALID_PARAMETER;
    auto* spt = reinterpret_cast<PSCSI_PASS_THROUGH>(b.buffer);
    // Offsets and lengths come from the caller. inside adds them in 64 bits, so 0xFFFFFFF0 + 0x20
    // becomes 0x100000010 and is refused instead of wrapping to 0x10. Data to be read and the
    // sense bytes must also fit the output length, as they travel back to the caller.
    if (spt->CdbLength > MAX_CDB || !inside(spt->DataBufferOffset, spt->DataTransferLength, b.size()) ||
        !inside(spt->SenseInfoOffset, spt->SenseInfoLength, b.size()) ||
        (spt->DataIn && !inside(spt->DataBufferOffset, spt->DataTransferLength, b.out)) ||
        !inside(spt->SenseInfoOffset, spt->SenseInfoLength, b.out))
        return STATUS_INVALID_PARAMETER;
    passthrough_ctx* ctx = new_ctx(child, SRB_TAG_BUFFERED, spt->CdbLength, spt->Cdb);
    if (ctx == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PSCSI_REQUEST_BLOCK srb = &ctx->srb;
    srb->SenseInfoBufferLength = spt->SenseInfoLength;
    srb->DataTransferLength = spt->DataTransferLength;
    // Data and sense point straight into the system buffer, which lives until the IRP completes,
    // so the completion has nothing to copy.
    srb->DataBuffer = b.buffer + spt->DataBufferOffset;
    srb->SenseInfoBuffer = b.buffer + spt->SenseInfoOffset;
    srb->SrbFlags = direction_flags(spt->DataIn, spt->DataTransferLength);
    // Must come before the IRP is sent, because it may complete before IoCallDriver returns.
    IoMarkIrpPending(Irp);
    send_srb(Irp, child->parent, ctx, buffered_done);
    return STATUS_PENDING;
}

// A refusal at the SRB level (no sense data) keeps its failing status; a
// command that failed with sense data succeeds at the request level with
// CHECK CONDITION and the sense bytes, as callers of this code expect.
NTSTATUS NTAPI direct_done(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    auto* ctx = static_cast<passthrough_ctx*>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    auto* sptd = static_cast<PSCSI_PASS_THROUGH_DIRECT>(Irp->AssociatedIrp.SystemBuffer);
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        sptd->ScsiStatus = SCSISTAT_GOOD;
        Irp->IoStatus.Information = sptd->Length;
    } else if (ctx->srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) {
        sptd->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        Irp->IoStatus.Information = sptd->SenseInfoOffset + sptd->SenseInfoLength;
        Irp->IoStatus.Status = STATUS_SUCCESS;
    } else {
        ERR_RECORD(parent_of(ctx->child));
        sptd->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        Irp->IoStatus.Information = 0;
    }
    TRACE("ReturnLen: %x\n", static_cast<unsigned>(Irp->IoStatus.Information));
    // Set just for requests that carried data. The pages have to be unlocked while the MDL still
    // describes them, hence before IoFreeMdl.
    if (ctx->mdl) {
        nt_unlock_user(ctx->mdl, ctx->secure);
        IoFreeMdl(ctx->mdl);
    }
    free_ctx(ctx);
    return STATUS_SUCCESS;
}

NTSTATUS scsi_pass_through_direct(pdo_pdx* child, PDEVICE_OBJECT Pdo, PIRP Irp)
{
    fdo_pdx* pdx = parent_of(child);
    const ioctl_buffers b = buffers_of(Irp);
    if (b.buffer == nullptr || b.in < sizeof(SCSI_PASS_THROUGH_DIRECT))
        return STATUS_INVALID_PARAMETER;
    auto* sptd = reinterpret_cast<PSCSI_PASS_THROUGH_DIRECT>(b.buffer);
    // Just the sense range is checked against the system buffer; the data lies in the caller's own
    // memory and is checked when its pages are probed and locked.
    if (sptd->CdbLength > MAX_CDB || !inside(sptd->SenseInfoOffset, sptd->SenseInfoLength, b.size()) ||
        !inside(sptd->SenseInfoOffset, sptd->SenseInfoLength, b.out))
        return STATUS_INVALID_PARAMETER;
    passthrough_ctx* ctx = new_ctx(child, SRB_TAG_DIRECT, sptd->CdbLength, sptd->Cdb);
    if (ctx == nullptr) {
        ERR_RECORD(pdx);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PSCSI_REQUEST_BLOCK srb = &ctx->srb;
    srb->SenseInfoBufferLength = sptd->SenseInfoLength;
    srb->SenseInfoBuffer = b.buffer + sptd->SenseInfoOffset;
    // Without a buffer or a length the request goes out as a command without data: no MDL, no
    // direction flags and a transfer length of zero.
    if (sptd->DataBuffer && sptd->DataTransferLength) {
        srb->SrbFlags = direction_flags(sptd->DataIn, sptd->DataTransferLength);
        srb->DataTransferLength = sptd->DataTransferLength;
        ctx->mdl = IoAllocateMdl(sptd->DataBuffer, sptd->DataTransferLength, FALSE, TRUE, nullptr);
        if (ctx->mdl == nullptr) {
            ERR_RECORD(pdx);
            // Not free_ctx: a status other than STATUS_PENDING makes PdoDispDeviceIoControl
            // complete the IRP and release the remove lock, and free_ctx would release it a second
            // time.
            ExFreePoolWithTag(ctx, POOL_TAG_DEVICE);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        const NTSTATUS status = nt_probe_and_lock_user(ctx->mdl, Irp->RequestorMode, IoModifyAccess, &ctx->secure);
        if (!NT_SUCCESS(status)) {
            ERR_RECORD(pdx);
            ERR_RECORD(pdx);
            IoFreeMdl(ctx->mdl);
            ExFreePoolWithTag(ctx, POOL_TAG_DEVICE);
            return status;
        }
        // Holds the MDL itself, not an address as in the buffered path, so the receiver has to
        // tell the two kinds of SRB apart.
        srb->DataBuffer = ctx->mdl;
    }
    IoMarkIrpPending(Irp);
    send_srb(Irp, Pdo, ctx, direct_done);
    return STATUS_PENDING;
}

NTSTATUS NTAPI sffdisk_done(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    free_ctx(static_cast<passthrough_ctx*>(Context));
    return STATUS_SUCCESS;
}

NTSTATUS sffdisk_command(pdo_pdx* child, PIRP Irp)
{
    const ioctl_buffers b = buffers_of(Irp);
    // The SRB has no command block and no data pointer; the tag and the output length are what it
    // carries.
    passthrough_ctx* ctx = new_ctx(child, SRB_TAG_SFFDISK, 0, nullptr);
    if (ctx == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (b.in != b.out)
        ERR_RECORD(parent_of(child));
    ctx->srb.DataTransferLength = b.out;
    IoMarkIrpPending(Irp);
    send_srb(Irp, child->parent, ctx, sffdisk_done);
    return STATUS_PENDING;
}

// Every success path completes the IRP here, and every failure leaves it to the dispatcher. A new
// case must keep to this split.
NTSTATUS storage_query_property(pdo_pdx* child, PIRP Irp)
{
    fdo_pdx* pdx = parent_of(child);
    const ioctl_buffers b = buffers_of(Irp);
    if (b.buffer == nullptr || b.in < sizeof(STORAGE_PROPERTY_QUERY))
        return STATUS_NOT_SUPPORTED;
    const auto* query = reinterpret_cast<const STORAGE_PROPERTY_QUERY*>(b.buffer);
    // Property and type are read out before the reply is written, since query and reply share the
    // same system buffer.
    const ULONG property = static_cast<ULONG>(query->PropertyId) & 0xFF;
    const STORAGE_QUERY_TYPE type = query->QueryType;
    UCHAR reply[DEVICE_DESCRIPTOR_SIZE] = {};
    ULONG length = 0;
    switch (property) {
    case StorageDeviceProperty: {
        auto* d = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(reply);
        const UCHAR* inq = reinterpret_cast<const UCHAR*>(&child->InquiryData);
        d->Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
        d->Size = DEVICE_DESCRIPTOR_SIZE;
        // Bit 7 of inquiry byte 1 is the SCSI removable-medium bit.
        d->RemovableMedia = (inq[1] & 0x80) != 0;
        d->VendorIdOffset = 72;
        d->ProductIdOffset = 81;
        d->ProductRevisionOffset = 98;
        d->BusType = BusTypeUsb;
        d->RawPropertiesLength = INQUIRY_STANDARD;
        RtlCopyMemory(reply + 36, inq, INQUIRY_STANDARD);
        RtlCopyMemory(reply + 72, inq + 8, 8);
        RtlCopyMemory(reply + 81, inq + 16, 16);
        RtlCopyMemory(reply + 98, inq + 32, 4);
        length = DEVICE_DESCRIPTOR_SIZE;
        break;
    }
    case StorageAdapterProperty: {
        auto* a = reinterpret_cast<STORAGE_ADAPTER_DESCRIPTOR*>(reply);
        a->Version = a->Size = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
        a->MaximumTransferLength = pdx->ext.uExtDiskMaxXferLen;
        // A buffer that does not start on a page boundary touches one page more: 65536 bytes give
        // 16 + 1 = 17 pages of 4 KB.
        a->MaximumPhysicalPages = (pdx->ext.uExtDiskMaxXferLen >> 12) + 1;
        a->BusMajorVersion = 2;
        length = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
        break;
    }
    case StorageMiniportProperty: {
        if (!RtlIsNtDdiVersionAvailable(NTDDI_WINBLUE))
            return STATUS_NOT_SUPPORTED;
        if (type == PropertyExistsQuery)
            return CompleteRequest(Irp, STATUS_SUCCESS, 0);
        auto* m = reinterpret_cast<miniport_descriptor*>(reply);
        m->Version = m->Size = sizeof(miniport_descriptor);
        // A caller that asks for the 8-byte header alone learns the full size, 24, and can come
        // back with a buffer that fits.
        if (b.out == sizeof(STORAGE_DESCRIPTOR_HEADER)) {
            length = sizeof(STORAGE_DESCRIPTOR_HEADER);
            break;
        }
        if (b.out < sizeof(miniport_descriptor)) {
            ERR_RECORD(pdx);
            return STATUS_INVALID_PARAMETER;
        }
        m->Portdriver = 5;
        m->TargetResetSupported = TRUE;
        m->IoTimeoutValue = 20;
        length = sizeof(miniport_descriptor);
        break;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
    // A short output buffer gets a truncated reply: 8 bytes of room for the 103-byte device
    // descriptor return its first 8, with Size still telling 103.
    const ULONG n = b.out < length ? b.out : length;
    RtlZeroMemory(b.buffer, b.out);
    RtlCopyMemory(b.buffer, reply, n);
    return CompleteRequest(Irp, STATUS_SUCCESS, n);
}

} // namespace

NTSTATUS PdoDispDeviceIoControl(PDEVICE_OBJECT Pdo, PIRP Irp)
{
    pdo_pdx* child = pdo_of(Pdo);
    // Held until the request is complete. For a pending request, ownership of the lock passes to
    // the completion routine through the context.
    NTSTATUS status = acquire_removelock(&child->RemoveLock);
    if (!NT_SUCCESS(status))
        return CompleteRequest(Irp, status, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Create, close and cleanup need no work and simply succeed.
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        status = CompleteRequest(Irp, STATUS_SUCCESS, 0);
        release_removelock(&child->RemoveLock);
        return status;
    }
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SCSI_PASS_THROUGH:
        status = scsi_pass_through(child, Irp);
        break;
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        status = scsi_pass_through_direct(child, Pdo, Irp);
        break;
    case IOCTL_SFFDISK_DEVICE_COMMAND:
        status = sffdisk_command(child, Irp);
        break;
    case IOCTL_STORAGE_QUERY_PROPERTY:
        status = storage_query_property(child, Irp);
        // Going on to the common exit would complete the same IRP twice.
        if (status == STATUS_SUCCESS) {
            // Completed inside with its information.
            release_removelock(&child->RemoveLock);
            return status;
        }
        break;
    case IOCTL_MOUNTDEV_LINK_CREATED:
    case IOCTL_MOUNTDEV_LINK_DELETED:
        // The request itself is not served; its notice moves the drive icon.
        if (parent_of(child)->ext.uExtEnableIcon)
            IconDetectDriveLetterChange(Pdo, Irp, stack->Parameters.DeviceIoControl.IoControlCode);
        status = STATUS_NOT_SUPPORTED;
        break;
    default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
    if (status == STATUS_PENDING)
        return status; // the completion releases the lock
    CompleteRequest(Irp, status, 0);
    release_removelock(&child->RemoveLock);
    return status;
}
