// Interrupts as drivers connect them: line or messages by what PnP granted (and
// the fall-back to the line), every routine of a shared line called, storms
// caught, service routines and KeSynchronizeExecution at their DIRQL under the
// interrupt lock; disconnecting waits for a routine that is running.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "hal_fake_platform.h"
#include "ntsim/hal_machine.h"
#include "support/sim_test.h"

namespace {

using ntsim_test::FakePlatform;

constexpr uint32_t kBdf = 0x100;  // bus 1, device 0, function 0

struct Seen {
    std::vector<KIRQL> irqls;
    std::vector<bool> lock_held;
    std::vector<ULONG> messages;
    KSPIN_LOCK* lock = nullptr;
    bool claim = true;    // what the routine answers
    bool quiet = true;    // whether it deasserts the line
};

FakePlatform* g_machine = nullptr;

void note(Seen* s)
{
    s->irqls.push_back(KeGetCurrentIrql());
    if (s->lock)
        s->lock_held.push_back(!KeTestSpinLock(s->lock));
}

BOOLEAN NTAPI line_routine(PKINTERRUPT, PVOID context)
{
    auto* s = static_cast<Seen*>(context);
    note(s);
    if (s->quiet)
        g_machine->mmio_write(FakePlatform::kBar + 0x10, 4, 0);  // clears the status: the line drops
    return s->claim ? TRUE : FALSE;
}

BOOLEAN NTAPI message_routine(PKINTERRUPT, PVOID context, ULONG message)
{
    auto* s = static_cast<Seen*>(context);
    note(s);
    s->messages.push_back(message);
    return TRUE;
}

class Interrupts : public ntsim_test::SimTest {
protected:
    Interrupts()
    {
        g_machine = &machine;
        ntsim::hal::attach(&machine);
    }
    ~Interrupts() override { ntsim::hal::attach(nullptr); }

    // What PnP granted the function: `messages` message interrupts, and its line or not.
    void grant(unsigned messages, bool line)
    {
        ntsim::hal::InterruptAssignment a;
        a.bdf = kBdf;
        a.has_line = line;
        a.line = FakePlatform::kLine;
        a.messages = messages;
        ntsim::hal::assign_interrupts(&pdo, &a);
    }
    // Lets the interrupt CPU deliver what is pending (the clock moves only once it is done).
    static void settle()
    {
        LARGE_INTEGER t;
        t.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
    IO_CONNECT_INTERRUPT_PARAMETERS line_parameters(PKINTERRUPT* out, Seen* s, PKSPIN_LOCK lock = nullptr,
                                                    KIRQL synchronize = 0)
    {
        IO_CONNECT_INTERRUPT_PARAMETERS p{};
        p.Version = CONNECT_LINE_BASED;
        p.LineBased.PhysicalDeviceObject = &pdo;
        p.LineBased.InterruptObject = out;
        p.LineBased.ServiceRoutine = line_routine;
        p.LineBased.ServiceContext = s;
        p.LineBased.SpinLock = lock;
        p.LineBased.SynchronizeIrql = synchronize;
        return p;
    }
    static void disconnect(ULONG version, PVOID connection)
    {
        IO_DISCONNECT_INTERRUPT_PARAMETERS d{};
        d.Version = version;
        d.ConnectionContext.Generic = connection;
        IoDisconnectInterruptEx(&d);
    }

    FakePlatform machine{kernel.scheduler()};
    DEVICE_OBJECT pdo{};
};

// Messages when PnP granted them; otherwise the fall-back routine on the line
// (Version then says CONNECT_LINE_BASED), or STATUS_NOT_FOUND without one.
struct FallBackCase {
    unsigned messages;
    bool fall_back;
    NTSTATUS status;
    ULONG version;
};

class InterruptFallBack : public Interrupts, public ::testing::WithParamInterface<FallBackCase> {};

TEST_P(InterruptFallBack, MessageConnectionUsesWhatWasGranted)
{
    const FallBackCase c = GetParam();
    Seen seen;
    run([&] {
        grant(c.messages, true);
        PVOID connection = nullptr;
        IO_CONNECT_INTERRUPT_PARAMETERS p{};
        p.Version = CONNECT_MESSAGE_BASED;
        p.MessageBased.PhysicalDeviceObject = &pdo;
        p.MessageBased.ConnectionContext.Generic = &connection;
        p.MessageBased.MessageServiceRoutine = message_routine;
        p.MessageBased.ServiceContext = &seen;
        p.MessageBased.FallBackServiceRoutine = c.fall_back ? line_routine : nullptr;
        ASSERT_EQ(IoConnectInterruptEx(&p), c.status);
        EXPECT_EQ(p.Version, c.version);
        if (!NT_SUCCESS(c.status))
            return;
        if (c.version == CONNECT_MESSAGE_BASED) {
            EXPECT_EQ(static_cast<PIO_INTERRUPT_MESSAGE_INFO>(connection)->MessageCount, c.messages);
            machine.signal(kBdf, 1);
            machine.signal(kBdf, 0);
        } else {
            machine.raise_line();
        }
        settle();
        disconnect(p.Version, connection);
    });
    if (c.version == CONNECT_MESSAGE_BASED && NT_SUCCESS(c.status))
        EXPECT_EQ(seen.messages, (std::vector<ULONG>{1, 0}));
    else
        EXPECT_EQ(seen.irqls.size(), NT_SUCCESS(c.status) ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Grants, InterruptFallBack,
                         ::testing::Values(FallBackCase{2, true, STATUS_SUCCESS, CONNECT_MESSAGE_BASED},
                                           FallBackCase{0, true, STATUS_SUCCESS, CONNECT_LINE_BASED},
                                           FallBackCase{0, false, STATUS_NOT_FOUND, CONNECT_MESSAGE_BASED}));

TEST_F(Interrupts, ASharedLineCallsEveryConnectedRoutine)
{
    Seen other, owner;
    other.claim = false;  // not its device's interrupt
    other.quiet = false;
    run([&] {
        grant(0, true);
        PKINTERRUPT first = nullptr, second = nullptr;
        auto p1 = line_parameters(&first, &other);
        auto p2 = line_parameters(&second, &owner);
        ASSERT_EQ(IoConnectInterruptEx(&p1), STATUS_SUCCESS);
        ASSERT_EQ(IoConnectInterruptEx(&p2), STATUS_SUCCESS);
        machine.raise_line();
        settle();
        disconnect(CONNECT_LINE_BASED, first);
        disconnect(CONNECT_LINE_BASED, second);
    });
    EXPECT_EQ(other.irqls.size(), 1u);
    EXPECT_EQ(owner.irqls.size(), 1u);
}

// A level line that stays asserted is a storm, whether no routine claims it or
// the routines claim it without quieting the device.
class InterruptStorm : public Interrupts, public ::testing::WithParamInterface<bool> {};

TEST_P(InterruptStorm, ALineThatStaysAssertedIsCaught)
{
    Seen seen;
    seen.claim = GetParam();
    seen.quiet = false;
    expect_verifier(seen.claim ? "although its service routines claim it" : "no service routine claims it");
    run([&] {
        grant(0, true);
        PKINTERRUPT k = nullptr;
        auto p = line_parameters(&k, &seen);
        ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
        machine.raise_line();
        settle();
        disconnect(CONNECT_LINE_BASED, k);
    });
    EXPECT_GT(seen.irqls.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Claims, InterruptStorm, ::testing::Bool());

BOOLEAN NTAPI synchronized(PVOID context)
{
    note(static_cast<Seen*>(context));
    return TRUE;
}

// The routine and KeSynchronizeExecution's routine run at the synchronize IRQL
// the driver asked for (above the line's own), holding the driver's spin lock.
TEST_F(Interrupts, ServiceAndSynchronizedRoutinesRunAtTheirDirqlUnderTheLock)
{
    constexpr KIRQL kSynchronize = ntsim::hal::kLineIrql + 2;
    KSPIN_LOCK lock;
    Seen seen;
    seen.lock = &lock;
    run([&] {
        KeInitializeSpinLock(&lock);
        grant(0, true);
        PKINTERRUPT k = nullptr;
        auto p = line_parameters(&k, &seen, &lock, kSynchronize);
        ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
        machine.raise_line();
        settle();
        EXPECT_TRUE(KeSynchronizeExecution(k, synchronized, &seen));
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        disconnect(CONNECT_LINE_BASED, k);
    });
    EXPECT_EQ(seen.irqls, (std::vector<KIRQL>{kSynchronize, kSynchronize}));
    EXPECT_EQ(seen.lock_held, (std::vector<bool>{true, true}));
}

struct Slow {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

BOOLEAN NTAPI slow_routine(PKINTERRUPT, PVOID context)
{
    auto* s = static_cast<Slow*>(context);
    s->started++;
    KeStallExecutionProcessor(50);
    g_machine->mmio_write(FakePlatform::kBar + 0x10, 4, 0);
    s->finished++;
    return TRUE;
}

// Once IoDisconnectInterruptEx returns, no call of the routine is still running:
// the driver frees the routine's context right after it.
TEST_F(Interrupts, DisconnectWaitsForARunningRoutine)
{
    Slow slow;
    run([&] {
        grant(0, true);
        PKINTERRUPT k = nullptr;
        IO_CONNECT_INTERRUPT_PARAMETERS p{};
        p.Version = CONNECT_LINE_BASED;
        p.LineBased.PhysicalDeviceObject = &pdo;
        p.LineBased.InterruptObject = &k;
        p.LineBased.ServiceRoutine = slow_routine;
        p.LineBased.ServiceContext = &slow;
        ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
        machine.raise_line();
        KeStallExecutionProcessor(10);  // the routine is now inside its own longer stall
        ASSERT_EQ(slow.started.load(), 1);
        disconnect(CONNECT_LINE_BASED, k);
        EXPECT_EQ(slow.finished.load(), 1);
    });
}

} // namespace
