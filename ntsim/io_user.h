// User mode as the I/O manager sees it: user processes (32-bit or native, with or
// without administrator rights), their memory (which can be made to fault), and
// the requests they send through a handle: open, close, read, write, device control. The
// stand-in user caller of the tests (tests/support/user_caller.h) sits on this.
#pragma once

#include <cstddef>
#include <string>

#include <nt/host/kernel.h>

namespace ntsim::io {

struct UserProcess {
    bool is_32bit = false;       // a 32-bit process: IoIs32bitProcess is TRUE for its requests (64-bit build)
    bool administrator = false;  // holds the privileges of an elevated administrator
};

// User memory: `size` bytes of which the first `accessible` are readable and
// writable; the rest, and the page after them, fault. The memory is a real guard
// page, so a driver that touches it without securing it first crashes, as a
// driver with an unguarded access does on the system.
// Memory for a 32-bit process lies below 4 GiB, as all of such a process's memory does,
// so its 32-bit pointers (a 32-bit pass-through header's data buffer) can reach it.
void* user_alloc(size_t size, size_t accessible, const UserProcess& process = {});
inline void* user_alloc(size_t size) { return user_alloc(size, size); }
void user_free(void* p);
// True when [p, p + n) is user memory accessible for the access asked.
bool user_range_accessible(const void* p, size_t n);

// The user process whose request runs on this thread (nullptr: a system thread).
const UserProcess* current_process();

class ProcessScope {
public:
    explicit ProcessScope(const UserProcess* process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    const UserProcess* saved_;
};

// Opens the device named `name` ("\Device\X", a symbolic link such as "\??\X" or
// "\DosDevices\X", or a device interface's link) for `process`: sends IRP_MJ_CREATE
// to the top of the device's stack with a new file object.
NTSTATUS user_open(const UserProcess& process, const std::u16string& name, PFILE_OBJECT* file);
// Sends IRP_MJ_CLEANUP and IRP_MJ_CLOSE and frees the file object.
void user_close(const UserProcess& process, PFILE_OBJECT file);

// DeviceIoControl from `process` on `file`, waiting for completion. Buffers follow
// the control code's method:
//   METHOD_BUFFERED   one system buffer of max(in, out) bytes, the input copied in,
//                     Information bytes copied back to `out` when the status is not an error;
//   METHOD_IN_DIRECT/OUT_DIRECT  the input buffered, `out` described by an MDL locked
//                     for reading (IN) or writing (OUT);
//   METHOD_NEITHER    Type3InputBuffer = in, UserBuffer = out, untouched.
// A buffer the I/O manager cannot read or write gives STATUS_ACCESS_VIOLATION
// without reaching the driver. `information` receives IoStatus.Information.
NTSTATUS user_device_control(const UserProcess& process, PFILE_OBJECT file, ULONG code, void* in, ULONG in_length,
                             void* out, ULONG out_length, ULONG_PTR* information);

// ReadFile / WriteFile from `process` on `file` at byte `offset`, waiting for
// completion. The buffer follows the flags of the device at the top of the stack:
//   DO_BUFFERED_IO    a system buffer of `length` bytes: a write's data copied in, a
//                     read's Information bytes copied back when the status is not an error;
//   DO_DIRECT_IO      `buffer` described by an MDL locked for the transfer;
//   neither           UserBuffer = buffer, untouched.
// A buffer the I/O manager cannot use gives STATUS_ACCESS_VIOLATION without reaching
// the driver. `information` receives IoStatus.Information.
NTSTATUS user_read(const UserProcess& process, PFILE_OBJECT file, void* buffer, ULONG length, LONGLONG offset,
                   ULONG_PTR* information);
NTSTATUS user_write(const UserProcess& process, PFILE_OBJECT file, void* buffer, ULONG length, LONGLONG offset,
                    ULONG_PTR* information);

// Finishes a request built for a waiting caller once its completion reaches the
// top: copies buffered output back, releases MDLs and the system buffer, stores
// the status block, signals the event and frees the IRP.
void finish_caller_request(PIRP irp);

} // namespace ntsim::io
