// Memory descriptor lists. There is one address space on the host, so a system
// mapping of locked pages is the buffer's own address and a page-frame entry is
// the host page number; what is checked is the MDL's discipline: pages locked
// before they are mapped, partial MDLs inside their source, user ranges secured
// before they are locked.
#include <cstring>
#include <new>

#include "io_failures.h"
#include "io_state.h"
#include "io_user.h"

namespace ntsim::io {

namespace {

std::string describe(PMDL mdl)
{
    char text[96];
    std::snprintf(text, sizeof text, "MDL %p (%p + %lu bytes)", static_cast<void*>(mdl),
                  MmGetMdlVirtualAddress(mdl), static_cast<unsigned long>(mdl->ByteCount));
    return text;
}

// Writes one entry for each page the range touches, counted from its offset in the first page:
// 0x20 bytes starting at page offset 0xFF0 touch two 4 KiB pages and get two entries. The array
// lies behind the MDL header, so the MDL must have been sized for this address and length.
void fill_pages(PMDL mdl)
{
    PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    // StartVa is page-aligned, so the shift loses nothing, and the entries count up by one because
    // the buffer is contiguous in the host's address space.
    auto first = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
    for (ULONG i = 0; i < pages; ++i)
        pfn[i] = first + i;
}

} // namespace

} // namespace ntsim::io

using namespace ntsim::io;

extern "C" {

// The base matters for its offset within a page: with 4 KiB pages, 0x1000 bytes need one entry at
// an aligned base but two at offset 1.
SIZE_T NTAPI MmSizeOfMdl(PVOID Base, SIZE_T Length)
{
    return sizeof(MDL) + ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length) * sizeof(PFN_NUMBER);
}

// Writes the header only; the page-frame entries stay as they are until fill_pages or
// IoBuildPartialMdl sets them. The caller's storage must hold at least MmSizeOfMdl(BaseVa, Length)
// bytes, since Size is derived from the range and not from the storage.
VOID NTAPI MmInitializeMdl(PMDL MemoryDescriptorList, PVOID BaseVa, SIZE_T Length)
{
    MemoryDescriptorList->Next = nullptr;
    MemoryDescriptorList->Size = static_cast<CSHORT>(MmSizeOfMdl(BaseVa, Length));
    MemoryDescriptorList->MdlFlags = 0;
    MemoryDescriptorList->Process = nullptr;
    MemoryDescriptorList->MappedSystemVa = nullptr;
    // The address is kept in two parts that MmGetMdlVirtualAddress adds again: with 4 KiB pages,
    // 0x12345678 becomes StartVa 0x12345000 and ByteOffset 0x678.
    MemoryDescriptorList->StartVa = PAGE_ALIGN(BaseVa);
    MemoryDescriptorList->ByteOffset = BYTE_OFFSET(BaseVa);
    MemoryDescriptorList->ByteCount = static_cast<ULONG>(Length);
}

// Every failure returns before the IRP is touched, so its MDL list is then unchanged. A successful
// allocation is entered in state().mdls, which is how IoFreeMdl knows its own MDLs.
PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    if (Length >= 0x80000000u || inject_failure(Allocation::Mdl))
        return nullptr; // 2 GiB: the system's limit for one MDL
    SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
    // This limit is reached long before the 2 GiB one: with 8-byte entries and 4 KiB pages, 0x7FFF
    // bytes describe a little under 16 MiB.
    if (size > 0x7FFF)
        return nullptr; // Size is a CSHORT
    auto mdl = static_cast<PMDL>(::operator new(size, std::nothrow));
    if (!mdl)
        return nullptr;
    std::memset(mdl, 0, size);
    MmInitializeMdl(mdl, VirtualAddress, Length);
    if (Irp) {
        if (!SecondaryBuffer) {
            if (Irp->MdlAddress)
                violation("IoAllocateMdl", "the IRP already has an MDL; allocate the new one as a secondary buffer");
            Irp->MdlAddress = mdl;
        } else {
            // Walking by the address of the link treats an empty list like any other: with no MDL
            // yet, tail still points at Irp->MdlAddress and the new one becomes the first.
            PMDL* tail = &Irp->MdlAddress;
            while (*tail)
                tail = &(*tail)->Next;
            *tail = mdl;
        }
    }
    std::lock_guard<std::mutex> lock(table_lock());
    state().mdls.insert(mdl);
    return mdl;
}

// Erasing the table entry is both the check and the removal, so a second free of the same pointer
// never reaches operator delete. An MDL that a caller set up in its own storage with
// MmInitializeMdl is refused too, as it was never entered. An IRP whose list still holds the MDL
// is not updated here.
VOID NTAPI IoFreeMdl(PMDL Mdl)
{
    {
        std::lock_guard<std::mutex> lock(table_lock());
        if (state().mdls.erase(Mdl) == 0) {
            violation("IoFreeMdl", describe(Mdl) + " was not allocated by IoAllocateMdl or was freed already");
            return;
        }
    }
    // Reported only; the memory is released all the same.
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED)
        violation("IoFreeMdl", describe(Mdl) + " freed with its pages still locked (MmUnlockPages first)");
    ::operator delete(Mdl);
}

// MDL_SOURCE_IS_NONPAGED_POOL stands in for MDL_PAGES_LOCKED: mapping and partial MDLs accept
// either. Such an MDL has its system address at once and must not be passed to MmUnlockPages,
// which looks for the locked flag alone.
VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    fill_pages(MemoryDescriptorList);
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    PMDL mdl = MemoryDescriptorList;
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)) {
        violation("MmProbeAndLockPages", describe(mdl) + " is already locked, built for non-paged pool, or partial");
        return;
    }
    // Kernel-mode ranges are not probed. A refused user range leaves the MDL unlocked, so mapping
    // it afterwards is reported as well.
    if (AccessMode == UserMode && !user_range_accessible(MmGetMdlVirtualAddress(mdl), mdl->ByteCount)) {
        violation("MmProbeAndLockPages",
                  describe(mdl) + " is not accessible user memory: the system raises an exception here, which the "
                                  "Windows build cannot catch (secure the range first: nt_probe_and_lock_user)");
        return;
    }
    fill_pages(mdl);
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    // Write and modify access both count as writing; IoBuildPartialMdl hands the flag on to
    // partial MDLs.
    if (Operation != IoReadAccess)
        mdl->MdlFlags |= MDL_WRITE_OPERATION;
}

// Unlocking also ends a system mapping, so MmUnmapLockedPages need not come first. The page-frame
// entries stay behind, and the next lock rewrites them.
VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        violation("MmUnlockPages", describe(mdl) + " is not locked");
        return;
    }
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
    mdl->MappedSystemVa = nullptr;
}

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority)
{
    UNREFERENCED_PARAMETER(CacheType);
    UNREFERENCED_PARAMETER(RequestedAddress);
    UNREFERENCED_PARAMETER(BugCheckOnFailure);
    UNREFERENCED_PARAMETER(Priority);
    PMDL mdl = MemoryDescriptorList;
    if (AccessMode != KernelMode) {
        violation("MmMapLockedPagesSpecifyCache", "mapping into user space is not supported");
        return nullptr;
    }
    // A partial MDL passes without a locked flag of its own, because IoBuildPartialMdl accepts
    // only a source that was locked, built for non-paged pool or itself partial.
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))) {
        violation("MmMapLockedPagesSpecifyCache", describe(mdl) + " maps pages that are not locked");
        return nullptr;
    }
    // A mapped partial MDL is mapped like any other (MmGetSystemAddressForMdlSafe
    // takes the mapping), and also marked for MmPrepareMdlForReuse.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA | ((mdl->MdlFlags & MDL_PARTIAL) ? MDL_PARTIAL_HAS_BEEN_MAPPED : 0);
    return mdl->MappedSystemVa;
}

// Clears flags only: the pages stay locked and MappedSystemVa keeps its old value, so the flag,
// not the pointer, tells whether the MDL is mapped.
VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    UNREFERENCED_PARAMETER(BaseAddress);
    MemoryDescriptorList->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
}

// Makes TargetMdl describe part of SourceMdl by copying the source's page-frame entries. All
// checks come before the first write, so a refused call leaves the target as it was.
VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length)
{
    auto source_start = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(SourceMdl));
    auto start = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    // Wraps to a huge number when the range starts before the source, which is why start <
    // source_start is tested first below; the signed cast in the message then shows it as a
    // negative offset.
    ULONG_PTR offset = start - source_start;
    if (!(SourceMdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))) {
        violation("IoBuildPartialMdl", describe(SourceMdl) + " describes no locked pages (lock or build it first)");
        return;
    }
    // Subtracting instead of adding offset and Length keeps the test free of overflow, as offset
    // is known to be within ByteCount by then. For a source of 0x3000 bytes and offset 0x1000, up
    // to 0x2000 bytes pass.
    if (start < source_start || offset > SourceMdl->ByteCount ||
        (Length != 0 && Length > SourceMdl->ByteCount - offset)) {
        violation("IoBuildPartialMdl", "range " + std::to_string(Length) + " bytes at offset " +
                                           std::to_string(static_cast<LONG_PTR>(offset)) + " lies outside " +
                                           describe(SourceMdl));
        return;
    }
    // Zero asks for the rest of the source: 0x3000 bytes at offset 0x1000 give 0x2000. This must
    // be settled before the size check, which needs the real length.
    if (Length == 0)
        Length = static_cast<ULONG>(SourceMdl->ByteCount - offset);
    // Size is the target's capacity from its allocation and is not changed here, so one target can
    // be rebuilt for range after range as long as each fits.
    if (static_cast<SIZE_T>(TargetMdl->Size) < MmSizeOfMdl(VirtualAddress, Length)) {
        violation("IoBuildPartialMdl", "target MDL of " + std::to_string(TargetMdl->Size) +
                                           " bytes is too small for the range");
        return;
    }
    // These two flags tell how the target's own storage was obtained, so they survive; the others
    // are replaced. MDL_PAGES_LOCKED is not taken over from the source: the lock stays with the
    // source, and MmUnlockPages on the partial MDL is a violation.
    CSHORT kept = TargetMdl->MdlFlags & (MDL_ALLOCATED_FIXED_SIZE | MDL_ALLOCATED_MUST_SUCCEED);
    TargetMdl->Process = SourceMdl->Process;
    TargetMdl->StartVa = PAGE_ALIGN(VirtualAddress);
    TargetMdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    TargetMdl->ByteCount = Length;
    TargetMdl->MdlFlags = static_cast<CSHORT>(
        kept | MDL_PARTIAL |
        (SourceMdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION)));
    // MappedSystemVa already includes the source's ByteOffset, so the distance between the two
    // start addresses is all that is added.
    if (SourceMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        TargetMdl->MappedSystemVa = static_cast<PUCHAR>(SourceMdl->MappedSystemVa) + offset;
    else
        TargetMdl->MappedSystemVa = nullptr;
    // Index of the target's first page in the source's array: with 4 KiB pages, a source StartVa
    // of 0x10000 and an address of 0x12345 give (0x12000 - 0x10000) >> 12 = 2.
    ULONG first_page = static_cast<ULONG>((reinterpret_cast<ULONG_PTR>(TargetMdl->StartVa) -
                                           reinterpret_cast<ULONG_PTR>(SourceMdl->StartVa)) >> PAGE_SHIFT);
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    std::memcpy(MmGetMdlPfnArray(TargetMdl), MmGetMdlPfnArray(SourceMdl) + first_page, pages * sizeof(PFN_NUMBER));
}

} // extern "C"
