// Locking a caller's buffer without structured exception handling: a range that reaches
// kernel space, wraps or is not accessible gives a status and leaves nothing held.
#include <gtest/gtest.h>
#include <ntsim/io_user.h>
#include <nt/kernel.h>
#include <support/sim_test.h>

namespace {

class UserBuffer : public ntsim_test::SimTest {};

TEST_F(UserBuffer, AccessibleUserRangeIsSecuredAndLocked)
{
    run([] {
        void* buffer = ntsim::io::user_alloc(PAGE_SIZE);
        PMDL mdl = IoAllocateMdl(buffer, PAGE_SIZE, FALSE, FALSE, NULL);
        ASSERT_NE(mdl, nullptr);
        HANDLE secure = NULL;
        EXPECT_EQ(nt_probe_and_lock_user(mdl, UserMode, IoWriteAccess, &secure), STATUS_SUCCESS);
        EXPECT_NE(secure, nullptr);
        EXPECT_NE(mdl->MdlFlags & MDL_PAGES_LOCKED, 0);
        nt_unlock_user(mdl, secure);
        IoFreeMdl(mdl);
        ntsim::io::user_free(buffer);
    });
}

TEST_F(UserBuffer, FaultingUserRangeIsRefusedBeforeTheLock)
{
    run([] {
        void* buffer = ntsim::io::user_alloc(2 * PAGE_SIZE, PAGE_SIZE); // the second page faults
        PMDL mdl = IoAllocateMdl(buffer, 2 * PAGE_SIZE, FALSE, FALSE, NULL);
        ASSERT_NE(mdl, nullptr);
        HANDLE secure = reinterpret_cast<HANDLE>(1);
        EXPECT_EQ(nt_probe_and_lock_user(mdl, UserMode, IoReadAccess, &secure), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(secure, nullptr);
        EXPECT_EQ(mdl->MdlFlags & MDL_PAGES_LOCKED, 0);
        IoFreeMdl(mdl);
        ntsim::io::user_free(buffer);
    });
}

// Ranges a user caller cannot name, refused from the MDL's description alone: nothing
// of them is touched.
TEST(UserBufferRange, KernelSpaceWrapsAndEmptyRanges)
{
    struct Case {
        ULONG_PTR start;
        ULONG length;
        NTSTATUS expected;
    };
    const ULONG_PTR limit = MmUserProbeAddress & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1);
    const Case cases[] = {
        {limit - PAGE_SIZE, 2 * PAGE_SIZE, STATUS_ACCESS_VIOLATION},       // runs into kernel space
        {limit, PAGE_SIZE, STATUS_ACCESS_VIOLATION},                       // starts there
        {~static_cast<ULONG_PTR>(PAGE_SIZE - 1), 2 * PAGE_SIZE, STATUS_ACCESS_VIOLATION}, // wraps
        {limit - PAGE_SIZE, 0, STATUS_INVALID_USER_BUFFER},                // no bytes
    };
    for (const Case& c : cases) {
        MDL mdl{};
        mdl.StartVa = reinterpret_cast<PVOID>(c.start);
        mdl.ByteOffset = 0;
        mdl.ByteCount = c.length;
        HANDLE secure = reinterpret_cast<HANDLE>(1);
        EXPECT_EQ(nt_probe_and_lock_user(&mdl, UserMode, IoWriteAccess, &secure), c.expected) << std::hex << c.start;
        EXPECT_EQ(secure, nullptr);
    }
}

TEST_F(UserBuffer, KernelCallerLocksWithoutSecuring)
{
    run([] {
        void* buffer = ExAllocatePoolWithTag(NonPagedPoolNx, 512, NT_TAG("test"));
        PMDL mdl = IoAllocateMdl(buffer, 512, FALSE, FALSE, NULL);
        ASSERT_NE(mdl, nullptr);
        HANDLE secure = reinterpret_cast<HANDLE>(1);
        EXPECT_EQ(nt_probe_and_lock_user(mdl, KernelMode, IoReadAccess, &secure), STATUS_SUCCESS);
        EXPECT_EQ(secure, nullptr);
        nt_unlock_user(mdl, secure);
        IoFreeMdl(mdl);
        ExFreePoolWithTag(buffer, NT_TAG("test"));
    });
}

} // namespace
