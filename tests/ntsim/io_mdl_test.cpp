// MDLs: what they describe, partial MDLs inside their source, and the mapping rules.
#include <vector>

#include <nt/kernel.h>

#include "support/sim_test.h"

namespace {

// Runs the MDL routines on ordinary vector memory and compares the addresses, lengths, flags and
// frame numbers they give. A system mapping is expected at the buffer's own address and a frame
// number is expected to be the virtual page number, so results can be compared with plain
// pointers. A source MDL must have its pages described, by MmBuildMdlForNonPagedPool or
// MmProbeAndLockPages, before a partial MDL is built from it or it is mapped. The tests that break
// a rule pass a fragment of the expected report to expect_verifier before the body runs.
class IoMdlTest : public ntsim_test::SimTest {};

TEST_F(IoMdlTest, PartialMdlDescribesItsPartOfTheSource)
{
    run([&] {
        std::vector<UCHAR> buffer(3 * PAGE_SIZE);
        PMDL source = IoAllocateMdl(buffer.data() + 100, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(source);
        EXPECT_EQ(MmGetMdlVirtualAddress(source), buffer.data() + 100);
        EXPECT_EQ(MmGetMdlByteCount(source), 2u * PAGE_SIZE);
        EXPECT_EQ(MmGetMdlByteOffset(source), BYTE_OFFSET(buffer.data() + 100));

        // The part starts 4204 bytes into the buffer with 4 KiB pages, past the source's first
        // PAGE_SIZE bytes, so a frame number copied from the source's first entry would not match
        // the check below.
        PUCHAR part_va = buffer.data() + 100 + PAGE_SIZE + 8;
        PMDL part = IoAllocateMdl(part_va, 64, FALSE, FALSE, nullptr);
        IoBuildPartialMdl(source, part, part_va, 64);
        EXPECT_EQ(MmGetMdlVirtualAddress(part), part_va);
        EXPECT_EQ(MmGetMdlByteCount(part), 64u);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), part_va);
        EXPECT_EQ(MmGetMdlPfnArray(part)[0], reinterpret_cast<ULONG_PTR>(part_va) >> PAGE_SHIFT);
        IoFreeMdl(part);
        IoFreeMdl(source);
    });
}

// A request's MDL of locked pages that are not mapped, as the I/O manager hands it
// down: its partial MDL is not mapped either, until a driver maps it; then it is.
TEST_F(IoMdlTest, PartialMdlOfLockedPagesIsMappedWhenAsked)
{
    run([&] {
        std::vector<UCHAR> buffer(3 * PAGE_SIZE);
        PMDL source = IoAllocateMdl(buffer.data() + 512, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
        MmProbeAndLockPages(source, KernelMode, IoWriteAccess);
        PUCHAR part_va = buffer.data() + 512 + PAGE_SIZE;
        PMDL part = IoAllocateMdl(part_va, PAGE_SIZE, FALSE, FALSE, nullptr);
        IoBuildPartialMdl(source, part, part_va, PAGE_SIZE);
        // Building the part copies frame numbers only: the lock stays with the source, and with no
        // mapping there yet MappedSystemVa must be null.
        EXPECT_EQ(part->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED), 0);
        EXPECT_EQ(part->MappedSystemVa, nullptr);
        EXPECT_EQ(MmGetMdlPfnArray(part)[0], reinterpret_cast<ULONG_PTR>(part_va) >> PAGE_SHIFT);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), part_va);
        // MDL_PARTIAL_HAS_BEEN_MAPPED marks a mapping that the part made for itself, which has to
        // be undone when the part is freed or reused.
        EXPECT_EQ(part->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED),
                  MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
        // The part goes first and needs no unlock of its own; only the source, which holds the
        // lock, is passed to MmUnlockPages.
        IoFreeMdl(part);
        MmUnlockPages(source);
        IoFreeMdl(source);
    });
}

TEST_F(IoMdlTest, PartialMdlOfUnlockedPagesIsReported)
{
    expect_verifier("describes no locked pages");
    run([&] {
        std::vector<UCHAR> buffer(PAGE_SIZE);
        PMDL source = IoAllocateMdl(buffer.data(), 256, FALSE, FALSE, nullptr);
        PMDL part = IoAllocateMdl(buffer.data() + 64, 64, FALSE, FALSE, nullptr);
        // The source was only allocated, neither built nor locked, so its frame array holds
        // nothing that could be copied. The range itself is fine, bytes 64 to 127 of 256, which
        // leaves the pages as the one thing to report.
        IoBuildPartialMdl(source, part, buffer.data() + 64, 64);
        IoFreeMdl(part);
        IoFreeMdl(source);
    });
}

TEST_F(IoMdlTest, PartialMdlOutsideItsSourceIsReported)
{
    expect_verifier("lies outside");
    run([&] {
        std::vector<UCHAR> buffer(PAGE_SIZE);
        PMDL source = IoAllocateMdl(buffer.data(), 256, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(source);
        PMDL part = IoAllocateMdl(buffer.data() + 200, 100, FALSE, FALSE, nullptr);
        IoBuildPartialMdl(source, part, buffer.data() + 200, 100); // ends 44 bytes past the source
        IoFreeMdl(part);
        IoFreeMdl(source);
    });
}

TEST_F(IoMdlTest, MappingUnlockedPagesIsReported)
{
    expect_verifier("maps pages that are not locked");
    run([&] {
        std::vector<UCHAR> buffer(64);
        PMDL mdl = IoAllocateMdl(buffer.data(), 64, FALSE, FALSE, nullptr);
        // An allocated MDL knows its range but not its pages, so mapping must give null. The same
        // MDL maps once it is locked, which shows that the failed attempt left it usable.
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
        MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer.data());
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    });
}

} // namespace
