// Requests from user processes, and the completion of every request built for a
// waiting caller (user requests, IoBuildDeviceIoControlRequest,
// IoBuildSynchronousFsdRequest): the part of the system's I/O manager that sits
// between a handle and the driver stack.
#include <cstring>
#include <memory>
#include <new>

#include "core.h"
#include "io_device.h"
#include "io_state.h"
#include "io_user.h"
#include "irp_build.h"
#include "pnp_internal.h"

namespace ntsim::io {

namespace {

_OBJECT_TYPE file_type{"File"};
constexpr CSHORT kIoTypeFile = 5;
thread_local const UserProcess* t_process = nullptr;

// Privileges of an elevated administrator's token and of an ordinary user's.
bool holds(const UserProcess& p, LONG privilege)
{
    switch (privilege) {
    case SE_SHUTDOWN_PRIVILEGE:
        return true;
    case SE_SECURITY_PRIVILEGE:
    case SE_LOAD_DRIVER_PRIVILEGE:
    case SE_SYSTEM_PROFILE_PRIVILEGE:
    case SE_BACKUP_PRIVILEGE:
    case SE_RESTORE_PRIVILEGE:
    case SE_MANAGE_VOLUME_PRIVILEGE:
        return p.administrator;
    default: // SeTcbPrivilege, SeCreateTokenPrivilege: the system's own
        return false;
    }
}

// Sends a request built for a waiting caller and waits for its completion.
NTSTATUS send_and_wait(PDEVICE_OBJECT device, PIRP irp, const UserProcess* process, ULONG_PTR* information)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp->UserEvent = &event;
    irp->UserIosb = &iosb;
    NTSTATUS status;
    {
        ProcessScope scope(process);
        status = IoCallDriver(device, irp);
    }
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    if (status == STATUS_PENDING)
        status = iosb.Status;
    if (information)
        *information = iosb.Information;
    return status;
}

// An IRP of the I/O manager's own for a request through `file` (called inside
// DriverScope(nullptr), so no driver is charged and no injected failure applies).
PIRP allocate_caller_irp(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode,
                         IrpRecord** record)
{
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp)
        return nullptr;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->FileObject = file;
    std::lock_guard<std::mutex> lock(table_lock());
    IrpRecord* rec = state().irps.find(irp);
    rec->threaded = true;
    *record = rec;
    return irp;
}

PDEVICE_OBJECT top_of_file(PFILE_OBJECT file)
{
    std::lock_guard<std::mutex> lock(table_lock());
    return top_of_stack(file->DeviceObject);
}

NTSTATUS send_file_request(PFILE_OBJECT file, UCHAR major, const UserProcess* process)
{
    PDEVICE_OBJECT top = top_of_file(file);
    IrpRecord* rec;
    PIRP irp;
    {
        DriverScope kernel(nullptr);
        irp = allocate_caller_irp(top, file, major, process ? UserMode : KernelMode, &rec);
    }
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    return send_and_wait(top, irp, process, nullptr);
}

// Builds a request of `process` through `file` with `set_up` and sends it;
// STATUS_INSUFFICIENT_RESOURCES when its buffers cannot be set up.
template <typename SetUp>
NTSTATUS send_user_request(const UserProcess& process, PFILE_OBJECT file, UCHAR major, ULONG_PTR* information,
                           SetUp set_up)
{
    PDEVICE_OBJECT top = top_of_file(file);
    PIRP irp;
    {
        DriverScope kernel(nullptr);
        IrpRecord* rec;
        irp = allocate_caller_irp(top, file, major, UserMode, &rec);
        if (!irp)
            return STATUS_INSUFFICIENT_RESOURCES;
        {
            std::lock_guard<std::mutex> lock(table_lock());
            rec->caller_32bit = process.is_32bit;
        }
        if (!set_up(irp, rec, top)) {
            release_buffers(irp);
            IoFreeIrp(irp);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return send_and_wait(top, irp, &process, information);
}

NTSTATUS user_transfer(const UserProcess& process, PFILE_OBJECT file, UCHAR major, void* buffer, ULONG length,
                       LONGLONG offset, ULONG_PTR* information)
{
    if (information)
        *information = 0;
    // The I/O manager probes what it copies or locks itself before the driver sees anything.
    if ((top_of_file(file)->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO)) && length &&
        !user_range_accessible(buffer, length))
        return STATUS_ACCESS_VIOLATION;
    return send_user_request(process, file, major, information, [&](PIRP irp, IrpRecord* rec, PDEVICE_OBJECT top) {
        return set_up_read_write(irp, rec, top, buffer, length, offset);
    });
}

// Every file object open on a device counts in the device's ReferenceCount, from
// before its IRP_MJ_CREATE until after its IRP_MJ_CLOSE (or its failed create), as
// the system counts them: the PnP manager sends a surprise-removed stack its
// REMOVE_DEVICE once the count of every device in it is back to zero.
void count_open(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> lock(table_lock());
    ++device->ReferenceCount;
}

void count_closed(PDEVICE_OBJECT device)
{
    bool last;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        last = --device->ReferenceCount == 0;
    }
    if (last)
        pnp::last_handle_closed();
}

} // namespace

const UserProcess* current_process()
{
    return t_process;
}

ProcessScope::ProcessScope(const UserProcess* process) : saved_(t_process)
{
    t_process = process;
}

ProcessScope::~ProcessScope()
{
    t_process = saved_;
}

NTSTATUS open_file(const UserProcess* process, const std::u16string& name, PFILE_OBJECT* out)
{
    *out = nullptr;
    PDEVICE_OBJECT device;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        device = lookup_device(name);
    }
    if (!device)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto file = new FILE_OBJECT{};
    file->Type = kIoTypeFile;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    core().objects.reference("open", device);
    count_open(device);
    auto created = std::make_shared<bool>(false);
    core().objects.insert(file, &file_type, "file object on " + narrow(name), [file, created] {
        // Last reference: the system sends IRP_MJ_CLOSE for a file the driver opened
        // (a failed create gets none), then the file object goes.
        if (*created)
            send_file_request(file, IRP_MJ_CLOSE, nullptr);
        count_closed(file->DeviceObject);
        core().objects.dereference("close", file->DeviceObject);
        delete file;
    });
    NTSTATUS status = send_file_request(file, IRP_MJ_CREATE, process);
    if (!NT_SUCCESS(status)) {
        core().objects.dereference("open", file);
        return status;
    }
    *created = true;
    *out = file;
    return STATUS_SUCCESS;
}

NTSTATUS user_open(const UserProcess& process, const std::u16string& name, PFILE_OBJECT* file)
{
    return open_file(&process, name, file);
}

void user_close(const UserProcess& process, PFILE_OBJECT file)
{
    send_file_request(file, IRP_MJ_CLEANUP, &process);
    core().objects.dereference("close", file);
}

NTSTATUS user_device_control(const UserProcess& process, PFILE_OBJECT file, ULONG code, void* in, ULONG in_length,
                             void* out, ULONG out_length, ULONG_PTR* information)
{
    if (information)
        *information = 0;
    // The I/O manager probes what it will touch itself before the driver sees anything.
    if (METHOD_FROM_CTL_CODE(code) != METHOD_NEITHER) {
        if (in_length && !user_range_accessible(in, in_length))
            return STATUS_ACCESS_VIOLATION;
        if (out_length && !user_range_accessible(out, out_length))
            return STATUS_ACCESS_VIOLATION;
    }
    return send_user_request(process, file, IRP_MJ_DEVICE_CONTROL, information,
                             [&](PIRP irp, IrpRecord* rec, PDEVICE_OBJECT) {
                                 return set_up_device_control(irp, rec, code, in, in_length, out, out_length);
                             });
}

NTSTATUS user_read(const UserProcess& process, PFILE_OBJECT file, void* buffer, ULONG length, LONGLONG offset,
                   ULONG_PTR* information)
{
    return user_transfer(process, file, IRP_MJ_READ, buffer, length, offset, information);
}

NTSTATUS user_write(const UserProcess& process, PFILE_OBJECT file, void* buffer, ULONG length, LONGLONG offset,
                    ULONG_PTR* information)
{
    return user_transfer(process, file, IRP_MJ_WRITE, buffer, length, offset, information);
}

void finish_caller_request(PIRP irp)
{
    IrpRecord rec;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        rec = *state().irps.find(irp);
    }
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    if (rec.buffered_output && !NT_ERROR(status)) {
        if (information > rec.output_length) {
            violation("IoCompleteRequest", "Information " + std::to_string(information) +
                                               " is larger than the caller's output buffer of " +
                                               std::to_string(rec.output_length) + " bytes");
            information = rec.output_length;
        }
        bool user = irp->RequestorMode == UserMode;
        if (information && user && !user_range_accessible(irp->UserBuffer, information)) {
            status = STATUS_ACCESS_VIOLATION; // the caller's buffer went away: nothing is copied
            information = 0;
        } else if (information) {
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, information);
        }
    }
    release_buffers(irp);
    PKEVENT event = irp->UserEvent;
    if (irp->UserIosb) {
        irp->UserIosb->Status = status;
        irp->UserIosb->Information = information;
    }
    {
        std::lock_guard<std::mutex> lock(table_lock());
        state().irps.retire(irp);
    }
    if (event)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

bool irp_from_32bit_caller(PIRP irp)
{
    std::lock_guard<std::mutex> lock(table_lock());
    IrpRecord* rec = state().irps.find(irp);
    return rec && rec->caller_32bit;
}

} // namespace ntsim::io

using namespace ntsim::io;

extern "C" {

BOOLEAN NTAPI IoIs32bitProcess(PIRP Irp)
{
    return Irp ? irp_from_32bit_caller(Irp) : (current_process() && current_process()->is_32bit);
}

BOOLEAN NTAPI SeSinglePrivilegeCheck(LUID PrivilegeValue, KPROCESSOR_MODE PreviousMode)
{
    const UserProcess* process = current_process();
    if (PreviousMode == KernelMode || !process)
        return TRUE; // kernel callers and the system process hold every privilege
    return PrivilegeValue.HighPart == 0 && holds(*process, static_cast<LONG>(PrivilegeValue.LowPart));
}

NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                        PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject)
{
    UNREFERENCED_PARAMETER(DesiredAccess);
    PFILE_OBJECT file;
    NTSTATUS status = open_file(nullptr, from_unicode(ObjectName), &file);
    if (!NT_SUCCESS(status))
        return status;
    // The system opens a handle, keeps a reference to the file object and closes the
    // handle at once: the device sees CLEANUP now and CLOSE at the last dereference.
    send_file_request(file, IRP_MJ_CLEANUP, nullptr);
    {
        std::lock_guard<std::mutex> lock(table_lock());
        *DeviceObject = top_of_stack(file->DeviceObject);
    }
    *FileObject = file;
    return STATUS_SUCCESS;
}

} // extern "C"
