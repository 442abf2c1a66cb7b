// IRPs a driver builds for a request it waits on: IoBuildDeviceIoControlRequest
// and IoBuildSynchronousFsdRequest. The I/O manager finishes them at completion
// (finish_caller_request): output copied back, event signalled, IRP freed.
#include <cstring>
#include <new>

#include "io_state.h"
#include "io_user.h"

using namespace ntsim::io;

namespace {

PIRP build(PDEVICE_OBJECT device, UCHAR major, PKEVENT event, PIO_STATUS_BLOCK iosb, IrpRecord** record)
{
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp)
        return nullptr;
    irp->RequestorMode = KernelMode;
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    std::lock_guard<std::mutex> lock(table_lock());
    *record = state().irps.find(irp);
    (*record)->threaded = true;
    return irp;
}

bool buffer_input(PIRP irp, ULONG length, const void* input, ULONG input_length)
{
    auto buffer = static_cast<UCHAR*>(::operator new(length, std::nothrow));
    if (!buffer)
        return false;
    std::memset(buffer, 0, length);
    if (input_length)
        std::memcpy(buffer, input, input_length);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    return true;
}

bool describe_with_mdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation)
{
    if (!IoAllocateMdl(buffer, length, FALSE, FALSE, irp))
        return false;
    MmProbeAndLockPages(irp->MdlAddress, KernelMode, operation);
    return true;
}

void release(PIRP irp)
{
    if (irp->Flags & IRP_DEALLOCATE_BUFFER)
        ::operator delete(irp->AssociatedIrp.SystemBuffer);
    if (irp->MdlAddress) {
        MmUnlockPages(irp->MdlAddress);
        IoFreeMdl(irp->MdlAddress);
    }
    IoFreeIrp(irp);
}

} // namespace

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
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    irp->UserBuffer = OutputBuffer;
    bool ok = true;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
        ULONG length = std::max(InputBufferLength, OutputBufferLength);
        if (length) {
            ok = buffer_input(irp, length, InputBuffer, InputBufferLength);
            if (OutputBufferLength)
                irp->Flags |= IRP_INPUT_OPERATION;
        }
        std::lock_guard<std::mutex> lock(table_lock());
        rec->buffered_output = OutputBufferLength != 0;
        rec->output_length = OutputBufferLength;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (InputBufferLength)
            ok = buffer_input(irp, InputBufferLength, InputBuffer, InputBufferLength);
        if (ok && OutputBufferLength)
            ok = describe_with_mdl(irp, OutputBuffer, OutputBufferLength,
                                   METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_IN_DIRECT ? IoReadAccess
                                                                                           : IoWriteAccess);
        break;
    default:
        sp->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        break;
    }
    if (!ok) {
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
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->Parameters.Read.Length = Length;
    if (StartingOffset)
        sp->Parameters.Read.ByteOffset = *StartingOffset;
    irp->UserBuffer = Buffer;
    bool read = MajorFunction == IRP_MJ_READ;
    bool ok = true;
    if (DeviceObject->Flags & DO_BUFFERED_IO) {
        ok = buffer_input(irp, Length, read ? nullptr : Buffer, read ? 0 : Length);
        if (read) {
            irp->Flags |= IRP_INPUT_OPERATION;
            std::lock_guard<std::mutex> lock(table_lock());
            rec->buffered_output = true;
            rec->output_length = Length;
        }
    } else if (DeviceObject->Flags & DO_DIRECT_IO) {
        ok = describe_with_mdl(irp, Buffer, Length, read ? IoWriteAccess : IoReadAccess);
    }
    if (!ok) {
        release(irp);
        return nullptr;
    }
    return irp;
}

} // extern "C"
