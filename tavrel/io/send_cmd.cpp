// The driver's own SCSI commands: one pool block holds the pass-through header, the sense
// bytes and the data; a device-control request built over it goes straight into IoQueue
// and the caller waits for its completion, within a bound.
#include "send_cmd.h"

#include "frame/device_ext.h"
#include "frame/driver_globals.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "worker_threads.h"

namespace {

// Sends a CDB through the device's own request queue and waits until the io thread has answered.
// tav_send_cmd checks its arguments, lays out one block, builds the request around it, queues it
// and then reads status, length and data from the block. The event, the status block and the pool
// block belong to the waiting call, so it may not return before the request is complete.
constexpr ULONG request_block_tag = NT_TAG("DMCS");

// The request block: header, sense, data.
constexpr ULONG SENSE_OFFSET = sizeof(SCSI_PASS_THROUGH);
constexpr UCHAR SENSE_LENGTH = 18;
// The data follow the sense bytes directly: 56 + 18 = 74.
constexpr ULONG DATA_OFFSET = SENSE_OFFSET + SENSE_LENGTH;
static_assert(SENSE_OFFSET == 56 && DATA_OFFSET == 74, "the request block's layout");
constexpr ULONG TIMEOUT_VALUE_S = 5;

} // namespace

NTSTATUS tav_send_cmd(fdx* fdx, UCHAR lun, const UCHAR* cdb, UCHAR cdb_length, PVOID buffer, PULONG length,
                      UCHAR type)
{
    NTSTATUS status = tav_check_fdo_accessible(fdx);
    if (!NT_SUCCESS(status))
        return status;
    const bool data = type == TAV_SEND_TO_CARD || type == TAV_SEND_FROM_CARD;
    if (data && (buffer == nullptr || length == nullptr || *length == 0)) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_send_cmd, there data to transfer but buf is NULL or bufferlen is 0,so quit "
                                 "with STATUS_INVALID_PARAMETER\n");
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG data_length = data ? *length : 0;
    // The last test keeps the block size from wrapping: data_length may be at most 0xFFFFFFFF - 74
    // = 0xFFFFFFB5.
    if (cdb == nullptr || cdb_length == 0 || cdb_length > 16 || data_length > ~ULONG(0) - DATA_OFFSET)
        return STATUS_INVALID_PARAMETER;

    const ULONG size = DATA_OFFSET + data_length;
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(tav_pool_type, size, request_block_tag));
    if (block == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_send_cmd, ExAllocatePoolWithTag return NULL,so quit with STATUS_IO_DEVICE_ERROR\n");
        return STATUS_IO_DEVICE_ERROR;
    }
    // Zeroing leaves no old pool contents in the fields and data bytes that are not filled in
    // below.
    RtlZeroMemory(block, size);
    auto* spt = reinterpret_cast<PSCSI_PASS_THROUGH>(block);
    spt->Length = sizeof(SCSI_PASS_THROUGH);
    spt->Lun = lun;
    spt->CdbLength = cdb_length;
    spt->SenseInfoLength = SENSE_LENGTH;
    // The direction constants match the pass-through's own values, 0 for out and 1 for in, so
    // `type` is stored unchanged.
    spt->DataIn = data ? type : SCSI_IOCTL_DATA_UNSPECIFIED;
    spt->DataTransferLength = data_length;
    spt->TimeOutValue = TIMEOUT_VALUE_S;
    spt->DataBufferOffset = DATA_OFFSET;
    spt->SenseInfoOffset = SENSE_OFFSET;
    RtlCopyMemory(spt->Cdb, cdb, cdb_length);
    if (type == TAV_SEND_TO_CARD)
        RtlCopyMemory(block + DATA_OFFSET, buffer, data_length);

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    iosb.Status = STATUS_NOT_SUPPORTED;
    iosb.Information = 0;
    // This control code is buffered: the I/O manager copies the block into a system buffer now and
    // copies the answer back at completion. The block therefore holds no results until `done` is
    // set.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_PASS_THROUGH, fdx->Self, block, size, block, size, FALSE,
                                             &done, &iosb);
    if (irp == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_send_cmd, IoBuildDeviceIoControlRequest return fail,so quit with "
                                 "STATUS_IO_DEVICE_ERROR\n");
        ExFreePoolWithTag(block, request_block_tag);
        return STATUS_IO_DEVICE_ERROR;
    }
    // As if dispatched to the function device: the next location becomes the current one.
    tav_incr_io_count(fdx);
    // IoCallDriver would normally make this step and set the device object. The request goes
    // straight into the queue, so both are done by hand, or the io thread would read the wrong
    // stack location.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = fdx->Self;
    tav_queue_for_io_thread(fdx, irp);

    LARGE_INTEGER timeout;
    // A negative value is a relative time in units of 100 ns: 10 s becomes -100,000,000.
    timeout.QuadPart = -LONGLONG(TAV_SEND_CMD_WAIT_S) * 10 * 1000 * 1000;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_send_cmd, no answer within %d s, cancel the request\n", TAV_SEND_CMD_WAIT_S);
        IoCancelIrp(irp);
        // This wait has no limit, because the request still uses `done` and `iosb` on this stack.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }

    status = iosb.Status;
    // The length reported back is capped at what was asked for, so the copy below stays inside
    // both buffers.
    const ULONG moved = spt->DataTransferLength < data_length ? spt->DataTransferLength : data_length;
    if (length != nullptr)
        *length = NT_SUCCESS(status) ? moved : 0;
    // The request can succeed although the card refused the command; the SCSI status tells the two
    // apart, and the caller's buffer is then left untouched.
    if (NT_SUCCESS(status) && (spt->ScsiStatus & SCSISTAT_CHECK_CONDITION)) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_send_cmd, ScsiStatus is SCSISTAT_CHECK_CONDITION,so return "
                                 "STATUS_IO_DEVICE_ERROR\n");
        status = STATUS_IO_DEVICE_ERROR;
    } else if (NT_SUCCESS(status) && type == TAV_SEND_FROM_CARD) {
        RtlCopyMemory(buffer, block + DATA_OFFSET, moved);
    }
    ExFreePoolWithTag(block, request_block_tag);
    return status;
}
