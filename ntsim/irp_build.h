// Buffers of requests the I/O manager builds for a caller (io_user_request.cpp,
// irp_build.cpp): the system buffer, MDLs, and their release.
#pragma once

#include "irp_table.h"

namespace ntsim::io {

// Sets up a device-control request's parameters and buffers by the code's
// transfer method (rules in io_user.h). MDLs are locked for irp->RequestorMode.
// False when memory runs out; release_buffers then frees what was set up.
bool set_up_device_control(PIRP irp, IrpRecord* rec, ULONG code, PVOID in, ULONG in_length, PVOID out,
                           ULONG out_length);
// Sets up a read or write request (major function already in the next stack
// location) by the device's buffering method: DO_BUFFERED_IO a system buffer (a
// write's data copied in, a read's Information bytes copied out at completion),
// DO_DIRECT_IO an MDL locked for irp->RequestorMode, neither the caller's pointer.
// False when memory runs out; release_buffers then frees what was set up.
bool set_up_read_write(PIRP irp, IrpRecord* rec, PDEVICE_OBJECT device, PVOID buffer, ULONG length, LONGLONG offset);
// A system buffer of `length` bytes holding the input; the rest holds a pattern,
// as pool memory holds garbage, so a driver returning bytes it never wrote shows them.
bool buffer_input(PIRP irp, ULONG length, const void* input, ULONG input_length);
// Frees the system buffer and unlocks and frees the MDL chain.
void release_buffers(PIRP irp);

} // namespace ntsim::io
