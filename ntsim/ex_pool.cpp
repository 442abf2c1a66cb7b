// Pool routines and the spin-lock-guarded list routines.
#include "irql.h"

using namespace ntsim;

namespace {

// Checks the IRQL rules of pool use and allocates. Paged pool needs IRQL <= APC_LEVEL,
// non-paged pool IRQL <= DISPATCH_LEVEL.
PVOID allocate(const Call& c, bool paged, SIZE_T bytes, ULONG tag, bool zero, bool executable)
{
    check_irql_at_most(c, paged ? APC_LEVEL : DISPATCH_LEVEL);
    if (tag == 0)
        c.fail("allocating with tag 0");
    return c.k.pool.allocate(bytes, tag, paged, zero, executable);
}

bool is_paged(POOL_TYPE type) { return (type & 1) != 0; }
// Non-paged pool may hold code unless the no-execute kind was asked for.
bool is_executable(POOL_TYPE type) { return !is_paged(type) && (type & NonPagedPoolNx) == 0; }

// Inserts under the spin lock; returns the entry that was at that end, or NULL for an empty list.
PLIST_ENTRY insert_locked(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock, bool tail)
{
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    PLIST_ENTRY previous = IsListEmpty(head) ? nullptr : tail ? head->Blink : head->Flink;
    if (tail)
        InsertTailList(head, entry);
    else
        InsertHeadList(head, entry);
    KeReleaseSpinLock(lock, old);
    return previous;
}

} // namespace

extern "C" {

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    const Call c = enter("ExAllocatePoolWithTag");
    return allocate(c, is_paged(PoolType), NumberOfBytes, Tag, false, is_executable(PoolType));
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    // Untagged allocations carry the tag Windows gives them.
    const Call c = enter("ExAllocatePool");
    return allocate(c, is_paged(PoolType), NumberOfBytes, 0x656E6F4E /* "None" */, false, is_executable(PoolType));
}

PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    const Call c = enter("ExAllocatePool2");
    const POOL_FLAGS kinds = Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED);
    if (kinds == 0 || (kinds & (kinds - 1)) != 0) {
        c.fail("exactly one of POOL_FLAG_NON_PAGED, POOL_FLAG_NON_PAGED_EXECUTE and POOL_FLAG_PAGED is required");
        return nullptr;
    }
    PVOID p = allocate(c, kinds == POOL_FLAG_PAGED, NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0,
                       kinds == POOL_FLAG_NON_PAGED_EXECUTE);
    if (p == nullptr && (Flags & POOL_FLAG_RAISE_ON_FAILURE) != 0)
        c.fail("STATUS_INSUFFICIENT_RESOURCES raised (POOL_FLAG_RAISE_ON_FAILURE)");
    return p;
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    const Call c = enter("ExFreePoolWithTag");
    check_irql_at_most(c, DISPATCH_LEVEL);
    c.k.pool.free(c.name, P, Tag, true);
}

VOID NTAPI ExFreePool(PVOID P)
{
    const Call c = enter("ExFreePool");
    check_irql_at_most(c, DISPATCH_LEVEL);
    c.k.pool.free(c.name, P, 0, false);
}

PLIST_ENTRY FASTCALL ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    return insert_locked(ListHead, ListEntry, Lock, false);
}

PLIST_ENTRY FASTCALL ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    return insert_locked(ListHead, ListEntry, Lock, true);
}

PLIST_ENTRY FASTCALL ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return first;
}

} // extern "C"
