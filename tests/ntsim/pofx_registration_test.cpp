// The power framework's routines by Windows version, and a component's way from
// active to idle (device power not required) and back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntsim/hal_machine.h"
#include "ntsim/pofx_host.h"
#include "support/sim_test.h"

namespace {

std::vector<std::string> g_calls;
POHANDLE g_handle = nullptr;

VOID NTAPI active(PVOID, ULONG c) { g_calls.push_back("active " + std::to_string(c)); }
VOID NTAPI idle(PVOID, ULONG c)
{
    g_calls.push_back("idle " + std::to_string(c));
    PoFxCompleteIdleCondition(g_handle, c);
}
VOID NTAPI idle_state(PVOID, ULONG c, ULONG s)
{
    g_calls.push_back("F" + std::to_string(s));
    PoFxCompleteIdleState(g_handle, c);
}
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

class Pofx : public ntsim_test::SimTest {
protected:
    void SetUp() override { g_calls.clear(); }
    void TearDown() override { ntsim::pofx::reset(); }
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
    for (const Case c : {Case{6, 1, 7601, false, false}, Case{6, 2, 9200, true, false}, Case{10, 0, 17763, true, false},
                         Case{10, 0, 18364, true, true}}) {
        ntsim::Kernel k;
        k.set_version(c.major, c.minor, c.build);
        EXPECT_TRUE(k.run([&] {
            EXPECT_EQ(lookup(u"PoFxRegisterDevice") != nullptr, c.framework) << c.build;
            EXPECT_EQ(lookup(u"PoFxCompleteDirectedPowerDown") != nullptr, c.directed) << c.build;
            EXPECT_NE(lookup(u"IoConnectInterruptEx"), nullptr);
            EXPECT_EQ(lookup(u"NoSuchRoutine"), nullptr);
        }));
    }
}

TEST_F(Pofx, IdleComponentLetsTheDeviceGoAndActivationBringsItBack)
{
    run([&] {
        PO_FX_COMPONENT_IDLE_STATE states[2] = {{0, 0, 0}, {10000, 0, 0}};
        PO_FX_DEVICE_V2 device{};
        device.Version = PO_FX_VERSION_V2;
        device.ComponentActiveConditionCallback = active;
        device.ComponentIdleConditionCallback = idle;
        device.ComponentIdleStateCallback = idle_state;
        device.DevicePowerRequiredCallback = required;
        device.DevicePowerNotRequiredCallback = not_required;
        device.ComponentCount = 1;
        device.Components[0].IdleStateCount = 2;
        device.Components[0].IdleStates = states;
        PDEVICE_OBJECT pdo = reinterpret_cast<PDEVICE_OBJECT>(&device);  // only an identity here
        ASSERT_EQ(PoFxRegisterDevice(pdo, &device, &g_handle), STATUS_SUCCESS);
        PoFxActivateComponent(g_handle, 0, PO_FX_FLAG_BLOCKING);
        PoFxStartDevicePowerManagement(g_handle);
        EXPECT_TRUE(g_calls.empty());
        PoFxIdleComponent(g_handle, 0, 0);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"idle 0", "F1", "not required"}));
        ntsim::pofx::DeviceView view;
        ASSERT_TRUE(ntsim::pofx::view(pdo, &view));
        EXPECT_EQ(view.power, ntsim::pofx::DevicePower::NotRequired);
        g_calls.clear();
        PoFxActivateComponent(g_handle, 0, PO_FX_FLAG_BLOCKING);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"required", "F0", "active 0"}));
        PoFxIdleComponent(g_handle, 0, 0);
        PoFxUnregisterDevice(g_handle);
    });
}

TEST_F(Pofx, DroppingAReferenceNotHeldIsCaught)
{
    expect_verifier("no activation reference");
    run([&] {
        PO_FX_COMPONENT_IDLE_STATE state = {0, 0, 0};
        PO_FX_DEVICE_V2 device{};
        device.Version = PO_FX_VERSION_V2;
        device.ComponentActiveConditionCallback = active;
        device.ComponentIdleConditionCallback = idle;
        device.ComponentIdleStateCallback = idle_state;
        device.DevicePowerRequiredCallback = required;
        device.DevicePowerNotRequiredCallback = not_required;
        device.ComponentCount = 1;
        device.Components[0].IdleStateCount = 1;
        device.Components[0].IdleStates = &state;
        ASSERT_EQ(PoFxRegisterDevice(reinterpret_cast<PDEVICE_OBJECT>(&device), &device, &g_handle), STATUS_SUCCESS);
        PoFxIdleComponent(g_handle, 0, 0);
        PoFxUnregisterDevice(g_handle);
    });
}

} // namespace
