// The kernel helpers on the simulated kernel: tagged pool, request count and events,
// sliced waits on the virtual clock, device-state checks.
#include <gtest/gtest.h>
#include <support/sim_test.h>

#include "tavrel/frame/kernel_helpers.h"

namespace {

// An empty fixture that gives the tests below the simulated kernel: each body passed to run works
// against its pool and virtual clock. The waits can therefore cover hundreds of simulated seconds
// and still be compared exactly. The DeviceAccess tests at the end only read fields of extensions
// built on the stack and so do without it.
class KernelHelpers : public ntsim_test::SimTest {};

TEST_F(KernelHelpers, PoolTagsAndSizes)
{
    run([&] {
        EXPECT_EQ(tav_alloc_pool_zeroed(0), nullptr);
        EXPECT_EQ(tav_alloc_pool_zeroed(-1), nullptr);
        EXPECT_EQ(tav_alloc_buffer(0), nullptr);
        EXPECT_EQ(kernel.pool().stats(ntsim::kAnyTag).allocations, 0u); // the pool was never asked

        struct Case {
            PVOID (*allocate)(LONG);
            // Four tag characters and the terminating NUL.
            const char tag[5];
        };
        const Case cases[] = {{tav_alloc_pool_zeroed, "AZ16"}, {tav_alloc_buffer, "MV16"}};
        for (const Case& c : cases) {
            PVOID block = c.allocate(48);
            ASSERT_NE(block, nullptr) << c.tag;
            // The block is counted under its own tag while it is held, and the count drops back to
            // 0 once it is freed, so a helper using the other's tag would fail here.
            EXPECT_EQ(kernel.pool().stats(NT_TAG(c.tag)).blocks, 1u) << c.tag;
            tav_free_pool(block);
            EXPECT_EQ(kernel.pool().stats(NT_TAG(c.tag)).blocks, 0u) << c.tag;
        }
        // Freeing null has to be harmless; there is no result to compare, the call just has to
        // return.
        tav_free_pool(nullptr);

        auto* zeroed = static_cast<UCHAR*>(tav_alloc_pool_zeroed(64));
        ASSERT_NE(zeroed, nullptr);
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(zeroed[i], 0) << i;
        }
        tav_free_pool(zeroed);

        // With the pool refusing this tag, the helper has to hand the null on instead of zeroing
        // through it.
        kernel.pool().fail_nth(NT_TAG("AZ16"), 1);
        EXPECT_EQ(tav_alloc_pool_zeroed(16), nullptr);
        kernel.pool().stop_failing();
    });
}

TEST_F(KernelHelpers, IoCountSequenceDrivesStopAndRemoveEvents)
{
    run([] {
        fdx f{};
        KeInitializeSpinLock(&f.IoCountLock);
        // Starts signalled because a count of 1 means no request is outstanding. Going from 1 to 2
        // clears it, coming back to 1 sets it, and only the last step to 0 sets RemoveEvent.
        KeInitializeEvent(&f.StopEvent, SynchronizationEvent, TRUE);
        KeInitializeEvent(&f.RemoveEvent, SynchronizationEvent, FALSE);
        f.OutstandingIO = 1;

        EXPECT_EQ(tav_incr_io_count(&f), 2);
        EXPECT_EQ(KeReadStateEvent(&f.StopEvent), 0);
        EXPECT_EQ(tav_decr_io_count(&f), 1);
        EXPECT_NE(KeReadStateEvent(&f.StopEvent), 0);
        EXPECT_EQ(KeReadStateEvent(&f.RemoveEvent), 0);
        EXPECT_EQ(tav_decr_io_count(&f), 0);
        EXPECT_NE(KeReadStateEvent(&f.RemoveEvent), 0);
    });
}

TEST_F(KernelHelpers, IoTokenHasOneHolder)
{
    run([] {
        fdx f{};
        // A synchronization event resets itself when a wait succeeds, which is what limits the
        // token to one holder. It starts unsignalled, so locking before the first unlock would
        // block.
        KeInitializeEvent(&f.NotHoldIoEvent, SynchronizationEvent, FALSE);
        tav_unlock_device(&f); // the token is given for the first time
        tav_lock_device(&f);
        LARGE_INTEGER poll;
        poll.QuadPart = 0;
        EXPECT_EQ(KeWaitForSingleObject(&f.NotHoldIoEvent, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
        tav_unlock_device(&f);
        // This successful poll takes the token again.
        EXPECT_EQ(KeWaitForSingleObject(&f.NotHoldIoEvent, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    });
}

LARGE_INTEGER relative_ms(LONGLONG ms)
{
    // Negative times are relative to now, in units of 100 ns: 700000 ms becomes -7000000000, which
    // needs the 64-bit type.
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

TEST_F(KernelHelpers, SlicedWaitRunsTheWholeTimeOut)
{
    run([] {
        fdx f{};
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER timeout = relative_ms(700000); // two 300 s slices and 100 s
        const ULONGLONG start = KeQueryInterruptTime();
        EXPECT_EQ(tav_wait_for_single_object(&f, &never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
        // The slices must add up exactly: 300 s + 300 s + 100 s, with nothing lost or waited
        // twice.
        EXPECT_EQ(KeQueryInterruptTime() - start, 700000ull * 10000);
        EXPECT_EQ(timeout.QuadPart, -700000LL * 10000); // the caller's time-out is unchanged
    });
}

TEST_F(KernelHelpers, SlicedWaitReturnsWhenTheObjectIsSignalledInALaterSlice)
{
    run([] {
        fdx f{};
        KTIMER timer;
        KeInitializeTimer(&timer);
        // Due at 650 s, inside the third slice (600 s to 700 s), so two slices time out first and
        // the helper must not report either as the result.
        LARGE_INTEGER due = relative_ms(650000);
        KeSetTimer(&timer, due, NULL);
        LARGE_INTEGER timeout = relative_ms(700000);
        const ULONGLONG start = KeQueryInterruptTime();
        EXPECT_EQ(tav_wait_for_single_object(&f, &timer, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
        EXPECT_EQ(KeQueryInterruptTime() - start, 650000ull * 10000);
    });
}

// A time-out under a millisecond is one plain wait: a poll of an unsignalled object times
// out instead of reporting success.
TEST_F(KernelHelpers, SubMillisecondWaitReflectsTheObject)
{
    run([] {
        fdx f{};
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER poll;
        poll.QuadPart = 0;
        EXPECT_EQ(tav_wait_for_single_object(&f, &event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
        LARGE_INTEGER short_wait;
        // Rounded down to whole milliseconds this is 0, just like the poll above, yet it must
        // still wait on the object.
        short_wait.QuadPart = -5000; // 0.5 ms
        EXPECT_EQ(tav_wait_for_single_object(&f, &event, Executive, KernelMode, FALSE, &short_wait), STATUS_TIMEOUT);
        // A notification event stays signalled after a wait, so the zero time-out now succeeds.
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(tav_wait_for_single_object(&f, &event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    });
}

TEST_F(KernelHelpers, DelaySleepsOnTheVirtualClock)
{
    run([] {
        const LONGLONG start = tav_get_time_ms();
        tav_delay_ms(1500);
        EXPECT_EQ(tav_get_time_ms() - start, 1500);
    });
}

TEST(DeviceAccess, FdoStateAndPower)
{
    struct Case {
        LONG state;
        LONG power;
        NTSTATUS expected;
    };
    // The state is judged before the power: Removed with power 4 gives delete pending, not powered
    // off. Power only matters for states that pass, such as Working and SSResume.
    const Case cases[] = {
        {Working, TAV_DEVICE_POWER_D0, STATUS_SUCCESS},
        {Working, 4, STATUS_DEVICE_POWERED_OFF},
        {PendingStop, TAV_DEVICE_POWER_D0, STATUS_SUCCESS},
        {SSResume, 4, STATUS_DEVICE_POWERED_OFF},
        {SurpriseRemoved, TAV_DEVICE_POWER_D0, STATUS_DELETE_PENDING},
        {Removed, 4, STATUS_DELETE_PENDING},
        {Stopped, TAV_DEVICE_POWER_D0, STATUS_IO_DEVICE_ERROR},
        {DeviceDisconnected, 4, STATUS_IO_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        fdx f{};
        f.DeviceState = c.state;
        f.DevPower = c.power;
        EXPECT_EQ(tav_check_fdo_accessible(&f), c.expected) << "state " << c.state << " power " << c.power;
    }
}

TEST(DeviceAccess, AnyDeviceByItsExtension)
{
    fdx f{};
    f.ExtType = EXT_TYPE_FDO;
    f.DeviceState = Stopped;
    f.DevPower = 4; // no power test for this check
    pdx p{};
    // The check receives just a device object, so ExtType has to be set for it to tell a pdx from
    // an fdx.
    p.ExtType = EXT_TYPE_PDO;
    p.DeviceState = SurpriseRemoved;
    DEVICE_OBJECT fdo{};
    fdo.DeviceExtension = &f;
    DEVICE_OBJECT child{};
    child.DeviceExtension = &p;
    EXPECT_EQ(tav_check_device_accessible(&fdo), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(tav_check_device_accessible(&child), STATUS_DELETE_PENDING);
    // The state is read anew at each call, so the same device object now passes.
    p.DeviceState = Working;
    EXPECT_EQ(tav_check_device_accessible(&child), STATUS_SUCCESS);
}

} // namespace
