// Pool: tag accounting, failure injection, and the verifier's pool checks.
#include <nt/host/ex.h>
#include <nt/host/ke.h>
#include <nt/host/rtl.h>
#include <nt/common.h>

#include "support/sim_test.h"

namespace {

class ExPoolTest : public ntsim_test::SimTest {};

constexpr ULONG kTag = NT_TAG("MK16");
constexpr ULONG kOther = NT_TAG("Oth1");

TEST_F(ExPoolTest, AccountsBytesAndBlocksPerTag)
{
    run([&] {
        void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTag);
        void* b = ExAllocatePoolWithTag(PagedPool, 28, kTag);
        void* c = ExAllocatePoolWithTag(NonPagedPool, 7, kOther);
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % (2 * sizeof(void*)), 0u);
        EXPECT_EQ(kernel.pool().stats(kTag).bytes, 128u);
        EXPECT_EQ(kernel.pool().stats(kTag).blocks, 2u);
        EXPECT_EQ(kernel.pool().stats(kOther).blocks, 1u);
        ExFreePoolWithTag(a, kTag);
        ExFreePool(b);
        ExFreePoolWithTag(c, kOther);
        EXPECT_EQ(kernel.pool().stats(kTag).blocks, 0u);
        EXPECT_EQ(kernel.pool().stats(kTag).allocations, 2u);
    });
}

// A block of a page or more starts on a page boundary, as the kernel gives it.
TEST_F(ExPoolTest, BlocksOfAPageOrMoreArePageAligned)
{
    run([&] {
        void* small = ExAllocatePoolWithTag(NonPagedPoolNx, 4095, kTag);
        void* page = ExAllocatePoolWithTag(NonPagedPoolNx, 4096, kTag);
        void* large = ExAllocatePoolWithTag(NonPagedPoolNx, 0x100000 + 24, kTag);
        ASSERT_TRUE(small && page && large);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 4096, 0u);
        EXPECT_EQ(kernel.pool().stats(kTag).bytes, 4095u + 4096u + 0x100000u + 24u);
        ExFreePoolWithTag(small, kTag);
        ExFreePoolWithTag(page, kTag);
        ExFreePoolWithTag(large, kTag);
    });
}

TEST_F(ExPoolTest, AllocatePool2ZeroesUnlessAskedNotTo)
{
    run([&] {
        auto* zeroed = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag));
        auto* raw = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, 64, kTag));
        ASSERT_TRUE(zeroed && raw);
        for (int i = 0; i < 64; i++) {
            EXPECT_EQ(zeroed[i], 0);
            EXPECT_EQ(raw[i], 0xA5);  // the fill that makes uninitialised reads visible
        }
        ExFreePoolWithTag(zeroed, kTag);
        ExFreePoolWithTag(raw, kTag);
    });
}

TEST_F(ExPoolTest, FailsTheNthAllocationWithATag)
{
    kernel.pool().fail_nth(kTag, 3);
    run([&] {
        void* blocks[4];
        for (auto& p : blocks)
            p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
        void* other = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kOther);
        EXPECT_NE(blocks[0], nullptr);
        EXPECT_NE(blocks[1], nullptr);
        EXPECT_EQ(blocks[2], nullptr);
        EXPECT_NE(blocks[3], nullptr);
        EXPECT_NE(other, nullptr);
        EXPECT_EQ(kernel.pool().stats(kTag).failures, 1u);
        for (auto* p : blocks)
            if (p)
                ExFreePoolWithTag(p, kTag);
        ExFreePoolWithTag(other, kOther);
    });
}

TEST_F(ExPoolTest, FailsEveryAllocationUntilStopped)
{
    run([&] {
        kernel.pool().fail_all();
        EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag), nullptr);
        EXPECT_EQ(ExAllocatePool2(POOL_FLAG_PAGED, 16, kOther), nullptr);
        kernel.pool().stop_failing();
        void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
        EXPECT_NE(p, nullptr);
        ExFreePoolWithTag(p, kTag);
    });
}

TEST_F(ExPoolTest, LeakIsReportedPerTagAtTheEndOfTheTest)
{
    expect_verifier("tag 'MK16' still holds 2 block(s), 48 bytes at the end of the test");
    run([&] {
        ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
        ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag);
    });
}

VOID NTAPI wait_for_either(PVOID context)
{
    KeWaitForMultipleObjects(2, static_cast<PVOID*>(context), WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
}

struct PoolMisuse {
    const char* name;
    const char* expected;
    void (*body)();
};

class ExPoolMisuseTest : public ntsim_test::SimTest, public ::testing::WithParamInterface<PoolMisuse> {};

TEST_P(ExPoolMisuseTest, IsCaughtByTheVerifier)
{
    expect_verifier(GetParam().expected);
    run(GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExPoolMisuseTest,
    ::testing::Values(
        PoolMisuse{"DoubleFree", "ExFreePoolWithTag: ", [] {
                       void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
                       ExFreePoolWithTag(p, kTag);
                       ExFreePoolWithTag(p, kTag);
                   }},
        PoolMisuse{"WrongTag", "freeing a block of tag 'MK16' with tag 'Oth1'", [] {
                       void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
                       ExFreePoolWithTag(p, kOther);
                       ExFreePoolWithTag(p, kTag);
                   }},
        PoolMisuse{"PagedAtDispatch", "ExAllocatePoolWithTag: called at IRQL 2, above APC_LEVEL", [] {
                       KIRQL old;
                       KeRaiseIrql(DISPATCH_LEVEL, &old);
                       void* p = ExAllocatePoolWithTag(PagedPool, 16, kTag);
                       ExFreePoolWithTag(p, kTag);
                       KeLowerIrql(old);
                   }},
        PoolMisuse{"FreeingAWaitedObject", "which a thread waits on", [] {
                       auto* e = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), kTag));
                       KeInitializeEvent(e, NotificationEvent, FALSE);
                       auto* flag = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), kOther));
                       KeInitializeEvent(flag, NotificationEvent, FALSE);
                       PVOID objects[] = {e, flag};
                       HANDLE h;
                       PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, wait_for_either,
                                            objects);
                       LARGE_INTEGER settle;
                       settle.QuadPart = -10;
                       KeDelayExecutionThread(KernelMode, FALSE, &settle);
                       ExFreePoolWithTag(e, kTag);  // the thread still waits on it
                       KeSetEvent(flag, IO_NO_INCREMENT, FALSE);
                       PVOID thread;
                       ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
                       KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
                       ObDereferenceObject(thread);
                       ZwClose(h);
                       ExFreePoolWithTag(flag, kOther);
                   }}),
    [](const ::testing::TestParamInfo<PoolMisuse>& info) { return std::string(info.param.name); });

} // namespace
