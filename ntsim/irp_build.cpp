// IRPs a driver builds for a request it waits on: IoBuildDeviceIoControlRequest
// and IoBuildSynchronousFsdRequest. The I/O manager finishes them at completion
// (finish_caller_request): output copied back, event signalled, IRP freed.
#include <cstring>
#include <new>

#include "io_state.h"
#include "irp_build.h"

using namespace ntsim::io;

namespace {

// Builds IRPs that are completed on behalf of a waiting caller and attaches the buffers their
// transfer method calls for. build allocates the IRP and marks its record threaded, which makes
// IofCompleteRequest finish it instead of reporting a completion that ran to the top. The set_up
// functions then fill the next stack location and attach a system buffer, an MDL or the raw
// pointers. If they fail, whatever was already attached is still on the IRP, and the exported
// builders undo it through release and return null.
PIRP build(PDEVICE_OBJECT device, UCHAR major, PKEVENT event, PIO_STATUS_BLOCK iosb, IrpRecord** record)
{
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp)
        return nullptr;
    irp->RequestorMode = KernelMode;
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    // The next location becomes current at the first IoCallDriver. It is filled in here because
    // set_up_read_write reads the major function back from it.
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    // Taken only now, because IoAllocateIrp takes the same lock itself.
    std::lock_guard<std::mutex> lock(table_lock());
    *record = state().irps.find(irp);
    (*record)->threaded = true;
    return irp;
}

// IoAllocateMdl links the MDL to the IRP, so release_buffers can find it later. The operation is
// named from the device's side: IoWriteAccess means that the device writes into the buffer.
bool describe_with_mdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation)
{
    if (!IoAllocateMdl(buffer, length, FALSE, FALSE, irp))
        return false;
    MmProbeAndLockPages(irp->MdlAddress, irp->RequestorMode, operation);
    return true;
}

void release(PIRP irp)
{
    // Buffers go first, since they can only be reached through the IRP and IoFreeIrp does not
    // release them.
    release_buffers(irp);
    IoFreeIrp(irp);
}

} // namespace

namespace ntsim::io {

// Allocates length bytes and copies the input to the front. With 4 input bytes and a length of 16,
// bytes 4 to 15 keep the 0xA5 fill instead of leftover heap contents. The input may be null when
// input_length is 0, and a failed allocation leaves the IRP unchanged.
bool buffer_input(PIRP irp, ULONG length, const void* input, ULONG input_length)
{
    auto buffer = static_cast<UCHAR*>(::operator new(length, std::nothrow));
    if (!buffer)
        return false;
    std::memset(buffer, 0xA5, length);
    if (input_length)
        std::memcpy(buffer, input, input_length);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    return true;
}

void release_buffers(PIRP irp)
{
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
        ::operator delete(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
        // Clearing the flag and the pointer makes a second call harmless.
        irp->Flags &= ~IRP_DEALLOCATE_BUFFER;
    }
    while (PMDL mdl = irp->MdlAddress) {
        // The MDL is unlinked before it is freed, because its Next field is gone afterwards.
        irp->MdlAddress = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
}

bool set_up_device_control(PIRP irp, IrpRecord* rec, ULONG code, PVOID in, ULONG in_length, PVOID out,
                           ULONG out_length)
{
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->Parameters.DeviceIoControl.IoControlCode = code;
    sp->Parameters.DeviceIoControl.InputBufferLength = in_length;
    sp->Parameters.DeviceIoControl.OutputBufferLength = out_length;
    irp->UserBuffer = out;
    const ULONG method = METHOD_FROM_CTL_CODE(code);
    switch (method) {
    case METHOD_BUFFERED: {
        // One buffer serves both directions, so it takes the larger size: 8 bytes in and 32 out
        // give 32. When both are 0 the system buffer stays null.
        ULONG length = std::max(in_length, out_length);
        if (length) {
            if (!buffer_input(irp, length, in, in_length))
                return false;
            if (out_length)
                irp->Flags |= IRP_INPUT_OPERATION;
        }
        std::lock_guard<std::mutex> lock(table_lock());
        // Recorded so that completion knows whether, and up to what size, there is output to copy
        // back.
        rec->buffered_output = out_length != 0;
        rec->output_length = out_length;
        return true;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // Direct methods still pass the input through a system buffer; only the second buffer gets
        // an MDL. The driver reads that one for METHOD_IN_DIRECT and writes it for
        // METHOD_OUT_DIRECT.
        if (in_length && !buffer_input(irp, in_length, in, in_length))
            return false;
        return !out_length ||
               describe_with_mdl(irp, out, out_length, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
    default: // METHOD_NEITHER: the driver gets the caller's pointers as they are
        sp->Parameters.DeviceIoControl.Type3InputBuffer = in;
        return true;
    }
}

bool set_up_read_write(PIRP irp, IrpRecord* rec, PDEVICE_OBJECT device, PVOID buffer, ULONG length, LONGLONG offset)
{
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    // Writes use these fields as well, since the Read and Write parameters have the same layout.
    sp->Parameters.Read.Length = length;
    sp->Parameters.Read.ByteOffset.QuadPart = offset;
    irp->UserBuffer = buffer;
    const bool read = sp->MajorFunction == IRP_MJ_READ;
    if (device->Flags & DO_BUFFERED_IO) {
        if (!length)
            return true;
        // A write copies the caller's data in now. A read copies nothing, so the driver starts
        // with a buffer holding only the fill pattern.
        if (!buffer_input(irp, length, read ? nullptr : buffer, read ? 0 : length))
            return false;
        if (read) {
            irp->Flags |= IRP_INPUT_OPERATION;
            std::lock_guard<std::mutex> lock(table_lock());
            rec->buffered_output = true;
            rec->output_length = length;
        }
        return true;
    }
    // A read from the device writes into memory, hence the reversed access names. A zero length
    // needs no MDL.
    if (device->Flags & DO_DIRECT_IO)
        return !length || describe_with_mdl(irp, buffer, length, read ? IoWriteAccess : IoReadAccess);
    return true; // neither: the driver gets the caller's pointer as it is
}

} // namespace ntsim::io

extern "C" {

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock)
{
    IrpRecord* rec;
    PIRP irp = build(DeviceObject, InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL,
                     Event, IoStatusBlock, &rec);
    if (!irp)
        return nullptr;
    // A failure can come after the input buffer was attached, for example when the MDL cannot be
    // allocated, so release is used rather than IoFreeIrp alone.
    if (!set_up_device_control(irp, rec, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                               OutputBufferLength)) {
        release(irp);
        return nullptr;
    }
    return irp;
}

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                        PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    IrpRecord* rec;
    PIRP irp = build(DeviceObject, static_cast<UCHAR>(MajorFunction), Event, IoStatusBlock, &rec);
    if (!irp)
        return nullptr;
    if (MajorFunction == IRP_MJ_PNP || MajorFunction == IRP_MJ_POWER) {
        // The drivers below complete what they do not handle with the status they find.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        return irp;
    }
    if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE)
        return irp; // FLUSH_BUFFERS, SHUTDOWN: no buffer
    // A missing starting offset counts as 0.
    if (!set_up_read_write(irp, rec, DeviceObject, Buffer, Length, StartingOffset ? StartingOffset->QuadPart : 0)) {
        release(irp);
        return nullptr;
    }
    return irp;
}

} // extern "C"
