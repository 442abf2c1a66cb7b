// Failure injection for the I/O manager's allocations, in the manner of the
// pool's: a test makes the n-th call of a routine from now on fail, or every
// call, so that a driver can prove that each failure unwinds what it had done.
//
//     ntsim::io::fail_nth(ntsim::io::Allocation::WorkItem, 2);  // the second IoAllocateWorkItem fails
//     ntsim::io::fail_all(ntsim::io::Allocation::Irp);          // every IoAllocateIrp fails
//     ntsim::io::stop_failing();
//
// Calls count when driver code makes them, directly or through a routine that
// allocates for it (IoBuildDeviceIoControlRequest and IoBuildSynchronousFsdRequest
// count as the IRP and MDL they allocate). The kernel's own requests (user
// requests, Plug and Play and power IRPs: allocated inside DriverScope(nullptr))
// never fail. A failed IoAllocateIrp, IoAllocateWorkItem or IoAllocateMdl returns
// NULL; a failed IoCreateDevice or PsCreateSystemThread returns
// STATUS_INSUFFICIENT_RESOURCES.
// Set-up may happen before Kernel::run; the plan belongs to the kernel.
#pragma once

#include <cstddef>

namespace ntsim::io {

enum class Allocation { Irp, WorkItem, Device, Mdl, Thread };

// The n-th call (1 = the next one) of `what` from now on fails; replaces an
// earlier n-th rule of the same routine.
void fail_nth(Allocation what, unsigned n);
// Every call of `what` from now on fails.
void fail_all(Allocation what);
// Every routine succeeds again.
void stop_failing();
// How many calls of `what` failed by injection so far.
size_t injected_failures(Allocation what);

// For the allocating routines: counts this call, true when it is to fail.
bool inject_failure(Allocation what);

} // namespace ntsim::io
