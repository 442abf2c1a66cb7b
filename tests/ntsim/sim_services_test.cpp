// The kernel's service threads: device events on hwsim's clock, the interrupt
// CPU, and work-item workers.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nt/host/ex.h>
#include <nt/host/ke.h>
#include <nt/host/rtl.h>

#include "support/sim_test.h"

namespace {

// Drives the simulated kernel through device events, an interrupt with its DPC and queued work
// items, and checks the order, virtual time or IRQL at which they run. Callbacks are put on the
// scheduler or a kernel queue, and the test body then stalls or waits, which gives them their
// turn. The interrupt and work tests keep their events on the body's stack, so the body has to
// wait for completion before it returns.
class SimServicesTest : public ntsim_test::SimTest {};

// Device events, timers and timed waits share one clock and run in time order.
TEST_F(SimServicesTest, DeviceEventsShareTheKernelClock)
{
    // Guards log, because note() is called from device events as well as from the test body.
    std::mutex mutex;
    std::vector<std::string> log;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        // The clock counts nanoseconds, so 10000 prints as 10us.
        log.push_back(what + "@" + std::to_string(kernel.scheduler().now() / 1000) + "us");
    };
    hwsim::Scheduler& clock = kernel.scheduler();
    clock.schedule_at(30000, [&] { note("event30"); });
    const auto cancelled = clock.schedule_at(20000, [&] { note("cancelled"); });
    // Cancelled before the run starts, so the log may have no entry at 20us.
    clock.cancel(cancelled);
    run([&] {
        clock.schedule_in(10000, [&] {
            note("event10");
            // A delay of 0 set from within an event runs after that event but at the same virtual
            // time, so it is logged at 10us, too.
            kernel.scheduler().schedule_in(0, [&] { note("chained"); });
        });
        // The stall is in microseconds. The first covers event10 and ends at 25; the second covers
        // event30 and ends at 50.
        KeStallExecutionProcessor(25);
        note("stall25");
        KeStallExecutionProcessor(25);
        note("stall50");
    });
    const std::vector<std::string> expected = {"event10@10us", "chained@10us", "stall25@25us", "event30@30us",
                                               "stall50@50us"};
    EXPECT_EQ(log, expected);
}

struct Device {
    KDPC dpc;
    KEVENT done;
    // Both levels start at 0, which is PASSIVE_LEVEL, so the values expected later show that the
    // routines really ran.
    KIRQL isr_irql = 0;
    KIRQL dpc_irql = 0;
};

// context is the Device given to KeInitializeDpc. The IRQL is stored before the event is set,
// because the waiting test reads it as soon as it wakes.
VOID NTAPI device_dpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* d = static_cast<Device*>(context);
    d->dpc_irql = KeGetCurrentIrql();
    KeSetEvent(&d->done, IO_NO_INCREMENT, FALSE);
}

// An interrupt raised by a device event runs at device IRQL and hands over to a
// DPC before the clock moves on.
TEST_F(SimServicesTest, InterruptRunsAtDeviceIrqlAndQueuesADpc)
{
    run([&] {
        Device d;
        KeInitializeDpc(&d.dpc, device_dpc, &d);
        KeInitializeEvent(&d.done, NotificationEvent, FALSE);
        kernel.scheduler().schedule_in(5000, [&] {
            kernel.queue_interrupt(5, [&] {
                d.isr_irql = KeGetCurrentIrql();
                KeInsertQueueDpc(&d.dpc, nullptr, nullptr);
            });
        });
        EXPECT_EQ(KeWaitForSingleObject(&d.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        // Interrupt time is in units of 100 ns: 5000 ns / 100 = 50. The exact match means that the
        // interrupt and the DPC took no virtual time.
        EXPECT_EQ(KeQueryInterruptTime(), 50u);
        EXPECT_EQ(d.isr_irql, 5);
        EXPECT_EQ(d.dpc_irql, DISPATCH_LEVEL);
    });
}

TEST_F(SimServicesTest, WorkRunsAtPassiveLevelAndMayWait)
{
    run([&] {
        KEVENT first_done, second_done;
        KeInitializeEvent(&first_done, NotificationEvent, FALSE);
        KeInitializeEvent(&second_done, NotificationEvent, FALSE);
        // Starts at -1 because PASSIVE_LEVEL is 0, and a start of 0 would hide a work item that
        // never ran.
        std::atomic<int> irql{-1};
        // The first item waits for the second: each runs on its own worker.
        kernel.queue_work([&] {
            irql = KeGetCurrentIrql();
            KeWaitForSingleObject(&second_done, Executive, KernelMode, FALSE, nullptr);
            KeSetEvent(&first_done, IO_NO_INCREMENT, FALSE);
        });
        // With a single worker this item would sit behind the first, which is waiting for it, and
        // neither would finish.
        kernel.queue_work([&] { KeSetEvent(&second_done, IO_NO_INCREMENT, FALSE); });
        EXPECT_EQ(KeWaitForSingleObject(&first_done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(irql, PASSIVE_LEVEL);
    });
}

TEST_F(SimServicesTest, VersionIsSettable)
{
    kernel.set_version(10, 0, 22621);
    run([&] {
        RTL_OSVERSIONINFOEXW info{};
        // The size tells RtlGetVersion that this is the longer EX structure, so it is set before
        // the call.
        info.dwOSVersionInfoSize = sizeof info;
        ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)), STATUS_SUCCESS);
        EXPECT_EQ(info.dwMajorVersion, 10u);
        EXPECT_EQ(info.dwBuildNumber, 22621u);
        EXPECT_EQ(info.dwPlatformId, ULONG(VER_PLATFORM_WIN32_NT));
        ULONG major, minor, build;
        PsGetVersion(&major, &minor, &build, nullptr);
        EXPECT_EQ(build, 22621u);
        EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN10_RS5));
        // Build 22621 is the one NTDDI_WIN10_NI stands for, so that version and the older RS5 are
        // available and the later GE is not.
        EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN10_NI));
        EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WIN11_GE));
    });
}

} // namespace
