// The first partition's offset of a child's disk, from the disk stack's drive layout.
#include "partition_offset.h"

#include "dispatch.h"
#include "driver_globals.h"
#include "trace.h"

namespace {

// Asks the disk stack for its drive layout with a synchronous request and stores the first
// partition's offset as text in the child's extension. The layout block and the reference on the
// top device are both held until the request has finished, then released on every path. The result
// is TRUE only when the text was written in full.
constexpr ULONG layout_tag = NT_TAG("rap\0");
// The layout header and four partition entries.
constexpr ULONG layout_bytes = 624;
static_assert(layout_bytes == FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + 4 * sizeof(PARTITION_INFORMATION_EX),
              "the layout block holds four entries");
// The header is 48 bytes and an entry 144, so the first entry ends at byte 192 and the four fill
// 48 + 576 = 624.
constexpr ULONG first_entry_end = FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + sizeof(PARTITION_INFORMATION_EX);

} // namespace

bool tav_get_pdo_disk_partition_offset(PDEVICE_OBJECT child)
{
    // Takes a reference that keeps the top device valid during the request.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(child);
    auto* layout = static_cast<PDRIVE_LAYOUT_INFORMATION_EX>(ExAllocatePoolWithTag(tav_pool_type, layout_bytes, layout_tag));
    if (layout == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_get_pdo_disk_partition_offset, ExAllocatePoolWithTag return NULL,so quit with "
                                 "STATUS_IO_DEVICE_ERROR\n");
        ObDereferenceObject(top);
        return false;
    }
    // The block is both input and output, so it is cleared to keep stale pool contents out of the
    // request.
    RtlZeroMemory(layout, layout_bytes);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    // The I/O manager frees this request when it completes, so it is not freed here. The event and
    // status block live on this stack, hence the wait without a timeout.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_GET_DRIVE_LAYOUT_EX, top, layout, layout_bytes, layout,
                                             layout_bytes, FALSE, &done, &iosb);
    bool found = false;
    if (irp == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_get_pdo_disk_partition_offset, IoBuildDeviceIoControlRequest return fail,so "
                                 "quit with STATUS_IO_DEVICE_ERROR\n");
    } else {
        NTSTATUS status = IoCallDriver(top, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            // STATUS_PENDING says nothing about the outcome; the final status is in the status
            // block.
            status = iosb.Status;
        }
        TAV_TRACE(TAV_DBG_REG, "ntStatus = %x\n", static_cast<unsigned>(status));
        // The first entry counts only when the disk reported it.
        if (NT_SUCCESS(status) && iosb.Information >= first_entry_end && layout->PartitionCount >= 1) {
            const ULONGLONG offset = ULONGLONG(layout->PartitionEntry[0].StartingOffset.QuadPart);
            TAV_TRACE(TAV_DBG_REG, "StartingOffset = %x\n", static_cast<unsigned>(offset));
            pdx* p = tav_pdx(child);
            // An offset of 1048576 becomes "#0000000000100000": sixteen lower-case hex digits,
            // padded with zeros.
            found = NT_SUCCESS(RtlStringCbPrintfW(p->PartitionOffset, sizeof(p->PartitionOffset), NT_TEXT("#%016llx"), offset));
            TAV_TRACE(TAV_DBG_REG, "PartitionOffset is %s\n", tav_trace_wstr(p->PartitionOffset));
        }
    }
    ExFreePoolWithTag(layout, layout_tag);
    ObDereferenceObject(top);
    return found;
}
