// Device control of the function device: the private codes of the driver's interface
// and SCSI pass-through, which the io thread executes.
#include "../config/drive_letter.h"
#include "../config/param_dump.h"
#include "../io/cache.h"
#include "../io/executors.h"
#include "../io/worker_threads.h"
#include "device_interface.h"
#include "dispatch.h"
#include "kernel_helpers.h"
#include "memlog.h"
#include "passthrough.h"
#include "selective_suspend.h"
#include "trace.h"

namespace {

// Serves device control sent to the reader's own device object. tav_ctrl_fdo counts the request,
// wakes a suspended reader if the code needs it and switches on the code. The helpers check the
// buffer, fill it and set Information, but leave completion to tav_ctrl_fdo, which completes the
// request in one place and then drops the count. Pass-through takes the other path: it is marked
// pending and queued for the io thread, and its count stays with it.
constexpr ULONG LUN_DRIVE_MAP_SIZE = 32;
constexpr ULONG CFG_REQUEST_HEADER = 3; // offset low, offset high, length
// The length is a single byte, so one request moves at most 255 bytes.
constexpr ULONG CFG_SPACE_SIZE = 0x1000; // the function's PCI Express configuration space

// Input and output share the one system buffer of a buffered request: what is needed from the
// input must be read before output is written over it.
struct ioctl_buffers {
    PUCHAR buffer;
    ULONG in;
    ULONG out;
};

// Collects the pointer and the caller's lengths unchecked; the buffer can be NULL when both
// lengths are 0, so each helper tests it.
ioctl_buffers buffers_of(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return {static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer), stack->Parameters.DeviceIoControl.InputBufferLength,
            stack->Parameters.DeviceIoControl.OutputBufferLength};
}

// Raw configuration space is for administrators (and kernel-mode callers) only.
bool caller_is_administrator(PIRP irp)
{
    tav_note_caller_rights(irp);
    return tav_irp_privileged(irp) != 0;
}

// Offset and length of a configuration request, when they stay inside the function's space.
bool cfg_range(const UCHAR* request, ULONG* offset, ULONG* length)
{
    *offset = static_cast<ULONG>(request[0]) | static_cast<ULONG>(request[1]) << 8;
    *length = request[2];
    // The first test keeps the subtraction from wrapping. Bytes FE 0F 02 give offset 0xFFE and
    // length 2, which just fits; a length of 3 there is refused. Length 0 passes and is dealt with
    // by the callers.
    return *offset < CFG_SPACE_SIZE && *length <= CFG_SPACE_SIZE - *offset;
}

// Builds a map indexed by drive letter whose values are LUNs. The caller holds the I/O token
// around it.
NTSTATUS get_lun_drive(fdx* f, PIRP irp)
{
    ioctl_buffers b = buffers_of(irp);
    TAV_TRACE(TAV_DBG_IOCTL, "in/out buffer len %u/%u, in/out buf 0x%p\n", b.in, b.out, b.buffer);
    if (b.buffer == NULL || b.out < LUN_DRIVE_MAP_SIZE) {
        TAV_TRACE(TAV_DBG_IOCTL, "outputbufferlen is too small(<32) or ioBuffer is NULL,so return false\n");
        return STATUS_INVALID_PARAMETER;
    }
    // 0xFF marks a letter without a LUN. Letters use entries 0 to 25, so the last six keep this
    // value.
    RtlFillMemory(b.buffer, LUN_DRIVE_MAP_SIZE, 0xFF);
    for (UCHAR lun = 0; lun < f->LunCount && lun < TAV_MAX_CHILDREN; ++lun) {
        TAV_TRACE(TAV_DBG_IOCTL, "get drive of lun%i total lun %i\n", lun, f->LunCount);
        if (f->ChildPdo[lun] == NULL) {
            TAV_TRACE(TAV_DBG_IOCTL, "The Pdo is NULL,so continue\n");
            continue;
        }
        // The stored name is used first and the lookup runs only when it is empty. If that fails
        // too, the letter stays 0 and the LUN gets no entry.
        WCHAR letter = tav_pdx(f->ChildPdo[lun])->DriveName[0];
        if (letter == 0 && !tav_get_pdo_drive_ex(&letter, f->ChildPdo[lun])) {
            letter = 0;
        }
        if (letter >= 'A' && letter <= 'Z') {
            // LUN 1 on drive D gives buffer[3] = 1. If two LUNs report the same letter, the higher
            // LUN stays.
            b.buffer[letter - 'A'] = lun;
        } else if (letter >= 'a' && letter <= 'z') {
            b.buffer[letter - 'a'] = lun;
        } else {
            TAV_TRACE(TAV_DBG_IOCTL, "get drive of lun%i fail\n", lun);
        }
    }
    irp->IoStatus.Information = LUN_DRIVE_MAP_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS get_ss_state(fdx* f, PIRP irp)
{
    ioctl_buffers b = buffers_of(irp);
    TAV_TRACE(TAV_DBG_IOCTL, "in/out buffer len %u/%u, in/out buf 0x%p \n", b.in, b.out, b.buffer);
    if (b.buffer == NULL || b.out < 1) {
        TAV_TRACE(TAV_DBG_IOCTL, "outputbufferlen is too small(<1) or ioBuffer is NULL,so return false \n");
        return STATUS_INVALID_PARAMETER;
    }
    // tav_ioctl_need_wake_to_d0_fdo returns false for this code whatever the setting, so asking
    // for the state does not itself wake the reader.
    b.buffer[0] = static_cast<UCHAR>(f->DevPower);
    irp->IoStatus.Information = 1;
    return STATUS_SUCCESS;
}

// Takes the three-byte header from the buffer and returns the configuration bytes in the same
// buffer, from its start.
NTSTATUS read_cfg(fdx* f, PIRP irp)
{
    ioctl_buffers b = buffers_of(irp);
    TAV_TRACE(TAV_DBG_IOCTL, "in/out buffer len %u/%u, in/out buf 0x%p \n", b.in, b.out, b.buffer);
    if (b.buffer == NULL || b.in < CFG_REQUEST_HEADER) {
        TAV_TRACE(TAV_DBG_IOCTL, "inputBufferLength is too small(<3) or ioBuffer is NULL,so return fail \n");
        return STATUS_INVALID_PARAMETER;
    }
    ULONG offset, length;
    if (!cfg_range(b.buffer, &offset, &length)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (b.out < length) {
        TAV_TRACE(TAV_DBG_IOCTL, "outputBufferLength is too %i(<%i), return fail \n", b.out, length);
        return STATUS_INVALID_PARAMETER;
    }
    // Rights are looked at after the sizes, so a malformed request gets STATUS_INVALID_PARAMETER
    // whoever sent it.
    if (!caller_is_administrator(irp)) {
        return STATUS_ACCESS_DENIED;
    }
    // This wipes the request header as well, which is why offset and length were copied to locals
    // first.
    RtlZeroMemory(b.buffer, b.out);
    // A zero length skips the bus call and then fails below like a read that returned nothing.
    const ULONG read = length == 0 ? 0
                                   : f->BusInterface.GetBusData(f->BusInterface.Context, PCI_WHICHSPACE_CONFIG,
                                                                b.buffer, offset, length);
    // A count above the requested length is refused because it would become Information, the
    // number of bytes copied back to the caller.
    if (read == 0 || read > length) {
        TAV_TRACE(TAV_DBG_IOCTL, "Read %i bytes from 0x%x, return fail \n", read, offset);
        return STATUS_UNSUCCESSFUL;
    }
    TAV_TRACE(TAV_DBG_IOCTL, "Read %i bytes from 0x%x \n", read, offset);
    irp->IoStatus.Information = read;
    return STATUS_SUCCESS;
}

// Nothing is copied back: Information stays 0, so no byte of the system buffer returns.
NTSTATUS write_cfg(fdx* f, PIRP irp)
{
    ioctl_buffers b = buffers_of(irp);
    TAV_TRACE(TAV_DBG_IOCTL, "in/out buffer len %u/%u, in/out buf 0x%p\n", b.in, b.out, b.buffer);
    if (b.buffer == NULL || b.in < CFG_REQUEST_HEADER) {
        TAV_TRACE(TAV_DBG_IOCTL, "inputBufferLength is too small(<3) or ioBuffer is NULL,so return fail\n");
        return STATUS_INVALID_PARAMETER;
    }
    ULONG offset, length;
    if (!cfg_range(b.buffer, &offset, &length)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The header test above guarantees at least 3 bytes, so the subtraction cannot wrap. An input
    // of 7 bytes carries up to 4 data bytes; a length of 5 is refused.
    if (b.in - CFG_REQUEST_HEADER < length) {
        TAV_TRACE(TAV_DBG_IOCTL, "inputBufferLength(%i) <  dataLen(%i) + 3, return fail\n", b.in, length);
        return STATUS_INVALID_PARAMETER;
    }
    if (!caller_is_administrator(irp)) {
        return STATUS_ACCESS_DENIED;
    }
    const ULONG written = length == 0 ? 0
                                      : f->BusInterface.SetBusData(f->BusInterface.Context, PCI_WHICHSPACE_CONFIG,
                                                                   b.buffer + CFG_REQUEST_HEADER, offset, length);
    if (written == 0) {
        TAV_TRACE(TAV_DBG_IOCTL, "Write %i bytes to 0x%x, return fail\n", written, offset);
        return STATUS_UNSUCCESSFUL;
    }
    TAV_TRACE(TAV_DBG_IOCTL, "Write %i bytes to 0x%x\n", written, offset);
    return STATUS_SUCCESS;
}

// The dumps answer a short buffer with STATUS_BUFFER_OVERFLOW and no bytes (Information
// 0, not the size needed: for a buffered request the system copies Information bytes back
// to the caller, which would run past the buffer it offered). The caller learns the size
// from the codes' documented minimum.
NTSTATUS dump_paras(fdx* f, PIRP irp)
{
    ioctl_buffers b = buffers_of(irp);
    TAV_TRACE(TAV_DBG_IOCTL, "in/out buffer len %u/%u, in/out buf 0x%p \n", b.in, b.out, b.buffer);
    if (b.buffer == NULL || b.out < sizeof(Device_Parameters)) {
        TAV_TRACE(TAV_DBG_IOCTL,
                  "outputbufferlen is too small(<sizeof(Device_Parameters)) or ioBuffer is NULL,so return false \n");
        return STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyMemory(b.buffer, f->CurrentPara, sizeof(Device_Parameters));
    irp->IoStatus.Information = sizeof(Device_Parameters);
    return STATUS_SUCCESS;
}

NTSTATUS dump_paras_string(fdx* f, PIRP irp)
{
    ioctl_buffers b = buffers_of(irp);
    TAV_TRACE(TAV_DBG_IOCTL, "in/out buffer len %u/%u, in/out buf 0x%p \n", b.in, b.out, b.buffer);
    // Goes in as the room available and comes back as the length of the text.
    ULONG length = b.out;
    // The order matters: the pointer and size are tested before the dump writes anything, and the
    // returned length is compared last, so Information cannot exceed the caller's buffer.
    if (b.buffer == NULL || b.out < TAV_PARAS_STRING_SIZE ||
        !NT_SUCCESS(tav_dump_paras_as_string(f, b.buffer, &length)) || length > b.out) {
        TAV_TRACE(TAV_DBG_IOCTL,
                  "outputbuffer is too small(<sizeof(Device_Parameters) or ioBuffer is NULL,so return false \n");
        return STATUS_BUFFER_OVERFLOW;
    }
    irp->IoStatus.Information = length;
    return STATUS_SUCCESS;
}

NTSTATUS dump_mem_log(PIRP irp)
{
    ioctl_buffers b = buffers_of(irp);
    TAV_TRACE(TAV_DBG_IOCTL, "in/out buffer len %u/%u, in/out buf 0x%p \n", b.in, b.out, b.buffer);
    // A log that was never allocated counts as empty, and an empty log succeeds with 0 bytes, even
    // without a buffer.
    const ULONG used = tav_memlog == NULL ? 0 : static_cast<ULONG>(tav_memlog->used);
    if (b.out < used || (b.buffer == NULL && used != 0)) {
        TAV_TRACE(TAV_DBG_ERROR, "outputbuffer is too small(< MEMLOG_SIZE) or ioBuffer is NULL,so return false \n");
        return STATUS_BUFFER_OVERFLOW;
    }
    if (b.buffer != NULL) {
        RtlZeroMemory(b.buffer, b.out);
    }
    ULONG copied = used;
    if (used != 0) {
        tav_memlog_copy(reinterpret_cast<PCHAR>(b.buffer), &copied);
    }
    // Capped at the caller's size, since the system copies back as many bytes as Information says.
    irp->IoStatus.Information = copied <= b.out ? copied : b.out;
    return STATUS_SUCCESS;
}

} // namespace

// Returns STATUS_PENDING for queued pass-through and otherwise the status the request was
// completed with. It can wait for the I/O token, so it must be called below DISPATCH_LEVEL.
NTSTATUS tav_ctrl_fdo(PDEVICE_OBJECT fdo, PIRP irp)
{
    fdx* f = tav_fdx(fdo);
    // Refused before the count is taken, so there is nothing to give back.
    if (f->DeviceState == SurpriseRemoved || f->DeviceState == Removed) {
        TAV_TRACE(TAV_DBG_ERROR, "Device missing \n");
        return tav_complete_irp(irp, STATUS_DELETE_PENDING, 0);
    }
    tav_incr_io_count(f);
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    // A reader in selective suspend is woken first for a code that needs D0.
    if (tav_ss_available(f) && tav_ioctl_need_wake_to_d0_fdo(code, f->CurrentPara->keep_dx_ignore_ioctl_en)) {
        TAV_TRACE(TAV_DBG_POWER, "In DispatchDevCtrl_Fdo call tav_ss_cancel_ss \n");
        tav_ss_cancel_ss(f, 0);
    }
    irp->IoStatus.Information = 0;
    NTSTATUS status;
    switch (code) {
    case IOCTL_SCSI_PASS_THROUGH:
        TAV_TRACE(TAV_DBG_IOCTL, "FDO IOCTL_SCSI_PASS_THROUGH \n");
        // The cache is flushed before the request is queued, so the flush comes ahead of the
        // command. The pending mark must also precede queueing, because the io thread may complete
        // the request at once.
        tav_cache_flush_for_side_io(f);
        tav_note_caller_rights(irp);
        IoMarkIrpPending(irp);
        tav_queue_for_io_thread(f, irp); // the count stays with the request
        return STATUS_PENDING;
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        TAV_TRACE(TAV_DBG_IOCTL, "FDO IOCTL_SCSI_PASS_THROUGH_DIRECT \n");
        // A request that fails preparation has not been marked pending, so it can break out and be
        // completed below.
        status = tav_prepare_for_scsi_passthrough_direct(irp);
        if (NT_SUCCESS(status)) {
            tav_cache_flush_for_side_io(f);
            tav_note_caller_rights(irp);
            IoMarkIrpPending(irp);
            tav_queue_for_io_thread(f, irp);
            return STATUS_PENDING;
        }
        break;
    case IOCTL_TAV_GET_LUN_DRIVE:
        // On false the token is not held, so this path must skip tav_unlock_device.
        if (!tav_lock_device_unless_gone(f)) {
            status = STATUS_DELETE_PENDING;
            break;
        }
        status = get_lun_drive(f, irp);
        tav_unlock_device(f);
        break;
    case IOCTL_TAV_GET_SS_STATE:
        status = get_ss_state(f, irp);
        break;
    case IOCTL_TAV_READ_CFG:
        status = read_cfg(f, irp);
        break;
    case IOCTL_TAV_WRITE_CFG:
        status = write_cfg(f, irp);
        break;
    case IOCTL_TAV_DUMP_PARAS:
        status = dump_paras(f, irp);
        break;
    case IOCTL_TAV_DUMP_PARAS_STRING:
        status = dump_paras_string(f, irp);
        break;
    case IOCTL_TAV_DUMP_MEM_LOG:
        status = dump_mem_log(irp);
        break;
    default:
        TAV_TRACE(TAV_DBG_IOCTL, "Unknown ctrl code 0x%x \n", code);
        status = STATUS_UNSUCCESSFUL;
        break;
    }
    // Failures return no bytes, whatever a helper left in Information.
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Information = 0;
    }
    // The count is still held during completion, so StopEvent and RemoveEvent cannot be set on
    // behalf of this request before it is finished. The IRP must not be touched afterwards, hence
    // the local status in the return.
    tav_complete_irp(irp, status, irp->IoStatus.Information);
    tav_decr_io_count(f);
    return status;
}
