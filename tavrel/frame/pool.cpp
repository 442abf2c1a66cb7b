// Tagged pool of the driver's pool type.
#include "kernel_helpers.h"

#include "driver_globals.h"

namespace {

// Wraps the pool allocator so that a bad size or a failed allocation gives NULL, with one release
// routine for both tags.
constexpr ULONG pool_zeroed_tag = NT_TAG("AZ16");
constexpr ULONG buffer_tag = NT_TAG("MV16");

PVOID allocate(LONG size, ULONG tag)
{
    // The size is signed: cast to SIZE_T, -1 would become a huge request.
    if (size <= 0) {
        return NULL;
    }
    return ExAllocatePoolWithTag(tav_pool_type, static_cast<SIZE_T>(size), tag);
}

} // namespace

PVOID tav_alloc_pool_zeroed(LONG size)
{
    PVOID block = allocate(size, pool_zeroed_tag);
    if (block != NULL) {
        RtlZeroMemory(block, static_cast<SIZE_T>(size));
    }
    return block;
}

PVOID tav_alloc_buffer(LONG size)
{
    // The contents stay uninitialised, unlike tav_alloc_pool_zeroed.
    return allocate(size, buffer_tag);
}

void tav_free_pool(PVOID block)
{
    if (block != NULL) {
        ExFreePool(block);
    }
}
