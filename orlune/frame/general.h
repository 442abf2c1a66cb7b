// Services every part of the driver uses: pool, remove locks, completing and
// passing down requests.
#pragma once

#include <nt/kernel.h>

#include "pdx.h"

// Pool type of every allocation: non-paged, non-executable from Windows 8 on.
extern POOL_TYPE PoolType;
// Added to the priority of every system mapping of an MDL: no-execute from Windows 8 on.
extern ULONG MdlMappingFlag;

// Pool tags of the driver.
constexpr ULONG POOL_TAG_TRACE = NT_TAG("OrTr");    // trace ring buffers
constexpr ULONG POOL_TAG_REGISTRY = NT_TAG("OrRg"); // registry strings and query buffers
constexpr ULONG POOL_TAG_DEVICE = NT_TAG("OrDv");   // card engine records and PnP replies

inline PVOID alloc_pool(SIZE_T size, ULONG tag)
{
    return ExAllocatePoolWithTag(PoolType, size, tag);
}

// Remove lock. Acquire fails with STATUS_DELETE_PENDING once removal has begun;
// release_removelock_and_wait (PASSIVE_LEVEL) marks the removal, gives back the
// caller's hold and the initial count, and waits until every other hold is released.
void init_removelock(remove_lock* lock);
NTSTATUS acquire_removelock(remove_lock* lock);
void release_removelock(remove_lock* lock);
void release_removelock_and_wait(remove_lock* lock);

// Kernel address of an MDL's buffer: its mapping when it has one or describes
// non-paged pool, else a new mapping (high priority, no-execute from Windows 8).
inline PVOID mdl_system_address(PMDL mdl)
{
    return MmGetSystemAddressForMdlSafe(mdl, static_cast<MM_PAGE_PRIORITY>(HighPagePriority | MdlMappingFlag));
}

// A kernel routine looked up by name (null where this system lacks it), for
// the routines the driver uses only where the system has them.
template <typename Fn>
Fn system_routine(PCWSTR name)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, name);
    return reinterpret_cast<Fn>(MmGetSystemRoutineAddress(&s));
}

// Completes the request with no priority boost and returns Status.
NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
// Hands the request, unchanged, to the device below the function device.
NTSTATUS PassDown(PDEVICE_OBJECT Fdo, PIRP Irp);

// A kernel-mode caller, or a user caller with administrator rights.
bool caller_is_administrator(PIRP Irp);
