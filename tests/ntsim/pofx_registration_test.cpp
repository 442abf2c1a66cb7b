// The power framework's routines by Windows version, a component's way from
// active to idle (device power not required) and back, and directed power
// transitions.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "ntsim/hal_machine.h"
#include "ntsim/pofx_host.h"
#include "support/sim_test.h"

namespace {

// The callbacks append their names here in the order the framework makes them, and the tests
// compare the whole vector, so a missing, extra or reordered call fails. The callbacks run under
// the test's own PoFx calls or while the test waits in one, and they share this log and the handle
// below with the test.
std::vector<std::string> g_calls;
// Filled by register_device. The callbacks ignore their context argument and answer through this
// handle, so a test keeps one registration at a time and unregisters before making the next.
POHANDLE g_handle = nullptr;

VOID NTAPI active(PVOID, ULONG c) { g_calls.push_back("active " + std::to_string(c)); }
// Completes the idle condition from inside the callback. The name is logged first, so that
// whatever the completion sets off is recorded after it.
VOID NTAPI idle(PVOID, ULONG c)
{
    g_calls.push_back("idle " + std::to_string(c));
    PoFxCompleteIdleCondition(g_handle, c);
}
// `s` is an index into the component's IdleStates, so "F1" stands for states[1]. The component
// number is left out of the log entry.
VOID NTAPI idle_state(PVOID, ULONG c, ULONG s)
{
    g_calls.push_back("F" + std::to_string(s));
    PoFxCompleteIdleState(g_handle, c);
}
// Reports power back at once, since there is no real device to wait for. The activation test sees
// "F0" and "active 0" follow this entry.
VOID NTAPI required(PVOID)
{
    g_calls.push_back("required");
    PoFxReportDevicePoweredOn(g_handle);
}
VOID NTAPI not_required(PVOID)
{
    g_calls.push_back("not required");
    PoFxCompleteDevicePowerNotRequired(g_handle);
}

// Only logs: the completion is left to the test, which either sends it later from another thread
// or withholds it to reach the timeout.
VOID NTAPI directed_down(PVOID, ULONG) { g_calls.push_back("directed down"); }
VOID NTAPI directed_up(PVOID, ULONG) { g_calls.push_back("directed up"); }

// Each test registers a record built here. TearDown resets the framework, so a test that stops
// early does not leave its registration to the next one.
class Pofx : public ntsim_test::SimTest {
protected:
    void SetUp() override { g_calls.clear(); }
    void TearDown() override { ntsim::pofx::reset(); }

    // A registration record with this file's callbacks and one component whose
    // idle states are `states` (V2, or V3 with directed power transitions allowed).
    template <typename Record>
    static Record record(PO_FX_COMPONENT_IDLE_STATE* states, ULONG count)
    {
        // Zeroed first, so the fields not set below, the callbacks' context among them, stay null
        // or 0.
        Record r{};
        r.ComponentActiveConditionCallback = active;
        r.ComponentIdleConditionCallback = idle;
        r.ComponentIdleStateCallback = idle_state;
        r.DevicePowerRequiredCallback = required;
        r.DevicePowerNotRequiredCallback = not_required;
        r.ComponentCount = 1;
        r.Components[0].IdleStateCount = count;
        r.Components[0].IdleStates = states;
        // The directed fields exist in V3 alone. In a template, `if constexpr` discards the other
        // branch uncompiled, which lets the V2 record build; a plain `if` would not.
        if constexpr (std::is_same_v<Record, PO_FX_DEVICE_V3>) {
            r.Version = PO_FX_VERSION_V3;
            r.Flags = PO_FX_DEVICE_FLAG_DFX_FLAGS;
            r.DirectedPowerUpCallback = directed_up;
            r.DirectedPowerDownCallback = directed_down;
            // The timeout test expects this value in its verifier text ("within 5 s"), so the two
            // change together.
            r.DirectedFxTimeoutInSeconds = 5;
        } else {
            r.Version = PO_FX_VERSION_V2;
        }
        return r;
    }
    // Registers `r` for a device object that is only an identity here.
    template <typename Record>
    static PDEVICE_OBJECT register_device(Record& r)
    {
        // The record's own address serves as the device object: distinct while the record lives,
        // usable as a key, and not to be dereferenced.
        auto pdo = reinterpret_cast<PDEVICE_OBJECT>(&r);
        // The cast covers both record layouts, and Version tells them apart. EXPECT is used
        // because ASSERT cannot return from a function that yields a value.
        EXPECT_EQ(PoFxRegisterDevice(pdo, reinterpret_cast<PPO_FX_DEVICE>(&r), &g_handle), STATUS_SUCCESS);
        return pdo;
    }
    // Registers `*r` filled for one component that has only F0.
    template <typename Record>
    PDEVICE_OBJECT register_f0_only(Record* r)
    {
        *r = record<Record>(&f0_, 1);
        return register_device(*r);
    }

    // The record points at f0_, so both are fixture members and stay valid for the whole test.
    PO_FX_COMPONENT_IDLE_STATE f0_{};
    PO_FX_DEVICE_V2 v2_{};
    PO_FX_DEVICE_V3 v3_{};
};

PVOID lookup(const char16_t* name)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, name);
    return MmGetSystemRoutineAddress(&s);
}

TEST(PofxRoutines, ExistFromTheVersionThatIntroducedThem)
{
    struct Case {
        ULONG major, minor, build;
        bool framework, directed;
    };
    // Builds 17763 and 18364 stand on either side of the directed routines' arrival, as 6.1 and
    // 6.2 do for the framework itself.
    for (const Case c : {Case{6, 1, 7601, false, false}, Case{6, 2, 9200, true, false}, Case{10, 0, 17763, true, false},
                         Case{10, 0, 18364, true, true}}) {
        ntsim::Kernel k;
        k.set_version(c.major, c.minor, c.build);
        EXPECT_TRUE(k.run([&] {
            EXPECT_EQ(lookup(u"PoFxRegisterDevice") != nullptr, c.framework) << c.build;
            EXPECT_EQ(lookup(u"PoFxCompleteDirectedPowerDown") != nullptr, c.directed) << c.build;
            // Two controls: a lookup that always failed would miss this routine, and one that
            // always succeeded would find the made-up name below.
            EXPECT_NE(lookup(u"IoConnectInterruptEx"), nullptr);
            EXPECT_EQ(lookup(u"NoSuchRoutine"), nullptr);
        }));
    }
}

TEST_F(Pofx, IdleComponentLetsTheDeviceGoAndActivationBringsItBack)
{
    run([&] {
        PO_FX_COMPONENT_IDLE_STATE states[2] = {{0, 0, 0}, {10000, 0, 0}};
        auto device = record<PO_FX_DEVICE_V2>(states, 2);
        PDEVICE_OBJECT pdo = register_device(device);
        // This reference is taken before power management starts and keeps the component active,
        // so the start makes no callbacks. The directed power test starts without one and gets
        // "idle 0" and "not required".
        PoFxActivateComponent(g_handle, 0, PO_FX_FLAG_BLOCKING);
        PoFxStartDevicePowerManagement(g_handle);
        EXPECT_TRUE(g_calls.empty());
        // Drops the sole reference. The callbacks complete at once, so the whole way down, through
        // F1 to device power not required, is over when this call returns.
        PoFxIdleComponent(g_handle, 0, 0);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"idle 0", "F1", "not required"}));
        ntsim::pofx::DeviceView view;
        ASSERT_TRUE(ntsim::pofx::view(pdo, &view));
        EXPECT_EQ(view.power, ntsim::pofx::DevicePower::NotRequired);
        g_calls.clear();
        PoFxActivateComponent(g_handle, 0, PO_FX_FLAG_BLOCKING);
        // The way back runs in reverse: device power first, then the component's F0, and last the
        // active condition.
        EXPECT_EQ(g_calls, (std::vector<std::string>{"required", "F0", "active 0"}));
        // Gives back the second activation, so that the device is unregistered with no reference
        // held.
        PoFxIdleComponent(g_handle, 0, 0);
        PoFxUnregisterDevice(g_handle);
    });
}

TEST_F(Pofx, DroppingAReferenceNotHeldIsCaught)
{
    expect_verifier("no activation reference");
    run([&] {
        register_f0_only(&v2_);
        PoFxIdleComponent(g_handle, 0, 0);
        PoFxUnregisterDevice(g_handle);
    });
}

// The driver completes a directed power down later, from another thread; the
// framework waits for it, and only then may the device be powered up again.
TEST_F(Pofx, DirectedPowerDownWaitsForTheDriverAndPowerUpFollows)
{
    run([&] {
        PDEVICE_OBJECT pdo = register_f0_only(&v3_);
        PoFxStartDevicePowerManagement(g_handle);
        // Nothing has been powered down yet, so there is nothing to power up.
        EXPECT_EQ(ntsim::pofx::directed_power_up(pdo), STATUS_INVALID_DEVICE_STATE);
        // Runs on another thread while this one is blocked in directed_power_down. The negative
        // time is relative: 1,000,000 units of 100 ns are 100 ms, or the 100'000'000 ns checked
        // below.
        kernel.queue_work([] {
            LARGE_INTEGER later;
            later.QuadPart = -10000 * 100;  // 100 ms of virtual time
            KeDelayExecutionThread(KernelMode, FALSE, &later);
            PoFxCompleteDirectedPowerDown(g_handle);
        });
        const uint64_t before = kernel.now();
        EXPECT_EQ(ntsim::pofx::directed_power_down(pdo), STATUS_SUCCESS);
        EXPECT_GE(kernel.now() - before, 100'000'000u);
        EXPECT_EQ(ntsim::pofx::directed_power_up(pdo), STATUS_SUCCESS);
        // The first two entries come from the start, as no activation is held. With F0 as the sole
        // idle state, no "F" entry appears.
        EXPECT_EQ(g_calls, (std::vector<std::string>{"idle 0", "not required", "directed down", "directed up"}));
        PoFxUnregisterDevice(g_handle);
    });
}

TEST_F(Pofx, DirectedPowerDownNeverCompletedIsCaughtAtItsTimeout)
{
    expect_verifier("did not call PoFxCompleteDirectedPowerDown within 5 s");
    run([&] {
        PDEVICE_OBJECT pdo = register_f0_only(&v3_);
        EXPECT_EQ(ntsim::pofx::directed_power_down(pdo), STATUS_IO_TIMEOUT);
        PoFxUnregisterDevice(g_handle);
    });
}

TEST_F(Pofx, DevicesWithoutDirectedPowerFlagsAreNotPoweredDownDirectly)
{
    run([&] {
        EXPECT_EQ(ntsim::pofx::directed_power_down(register_f0_only(&v2_)), STATUS_NOT_SUPPORTED);
        PoFxUnregisterDevice(g_handle);
        auto v3 = record<PO_FX_DEVICE_V3>(&f0_, 1);
        // Same layout and callbacks as the accepted record, with the flag removed: the version
        // alone does not allow directed transitions.
        v3.Flags = 0;
        EXPECT_EQ(ntsim::pofx::directed_power_down(register_device(v3)), STATUS_NOT_SUPPORTED);
        PoFxUnregisterDevice(g_handle);
        EXPECT_TRUE(g_calls.empty());
    });
}

} // namespace
