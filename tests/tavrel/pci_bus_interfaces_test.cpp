// What the reader learns through its bus driver's interfaces, on a stand-in bus interface
// and D3cold interface: its identity from the configuration header (a short header is
// refused), the deepest state it can wake from in S0, and the D3cold setting by version,
// parameters and what the platform reports.
#include <gtest/gtest.h>

#include <string>

#include "pci_config_space_stub.h"
#include "tavrel/io/bus_interfaces.h"

namespace {

using pci_test::StubConfigSpace;

// The stand-in D3cold interface: its answers and the SetD3ColdSupport calls it saw.
struct D3coldStub {
    NTSTATUS wake_status = STATUS_SUCCESS;
    DEVICE_WAKE_DEPTH depth = DeviceWakeDepthD3cold;
    BOOLEAN capable = TRUE;
    int capability_asked = 0;
    int set_calls = 0;
    BOOLEAN set_value = FALSE;

    static D3coldStub& of(PVOID context) { return *static_cast<D3coldStub*>(context); }
    static VOID NTAPI set(PVOID context, BOOLEAN value)
    {
        of(context).set_calls++;
        of(context).set_value = value;
    }
    static NTSTATUS NTAPI wake_info(PVOID context, SYSTEM_POWER_STATE, PDEVICE_WAKE_DEPTH depth)
    {
        *depth = of(context).depth;
        return of(context).wake_status;
    }
    static NTSTATUS NTAPI capability(PVOID context, PBOOLEAN capable)
    {
        of(context).capability_asked++;
        *capable = of(context).capable;
        return STATUS_SUCCESS;
    }

    void install(fdx* f)
    {
        f->D3ColdInterface.Context = this;
        f->D3ColdInterface.SetD3ColdSupport = set;
        f->D3ColdInterface.GetIdleWakeInfo = wake_info;
        f->D3ColdInterface.GetD3ColdCapability = capability;
    }
};

TEST(PciBusInterfaces, IdentityFromTheWholeHeaderOnly)
{
    StubConfigSpace s;
    s.put16(0x00, 0x1F7A);
    s.put16(0x02, 0x3100);
    s.bytes()[0x08] = 0x01;
    s.bytes()[0x09] = 0x02;
    s.bytes()[0x0A] = 0x03;
    s.bytes()[0x0B] = 0xFF;
    s.put16(0x2C, 0x1F7B);
    s.put16(0x2E, 0x3101);
    EXPECT_EQ(tav_pcie_get_dev_info(s.ext()), STATUS_SUCCESS);
    const fdx* f = s.ext();
    EXPECT_EQ(f->VendorID, 0x1F7A);
    EXPECT_EQ(f->DeviceID, 0x3100);
    EXPECT_EQ(f->RevisionID, 0x01);
    EXPECT_EQ(f->ProgIf, 0x02);
    EXPECT_EQ(f->SubClass, 0x03);
    EXPECT_EQ(f->BaseClass, 0xFF);
    EXPECT_EQ(f->SubVendorID, 0x1F7B);
    EXPECT_EQ(f->SubSystemID, 0x3101);

    StubConfigSpace short_header;
    short_header.put16(0x00, 0x1F7A);
    short_header.cut_answers_to(64);
    EXPECT_EQ(tav_pcie_get_dev_info(short_header.ext()), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(short_header.ext()->VendorID, 0); // nothing taken from a short header
}

// D3cold counts as supported when the reader can wake from D3hot or deeper; a failed
// query is the result and changes nothing.
TEST(PciBusInterfaces, WakeDepthDecidesD3coldSupport)
{
    struct Case {
        NTSTATUS status;
        DEVICE_WAKE_DEPTH depth;
        UCHAR supported;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, DeviceWakeDepthD3cold, 1},
        {STATUS_SUCCESS, DeviceWakeDepthD3hot, 1},
        {STATUS_SUCCESS, DeviceWakeDepthD2, 0},
        {STATUS_UNSUCCESSFUL, DeviceWakeDepthD3cold, 7},
    };
    for (const Case& c : cases) {
        StubConfigSpace s;
        D3coldStub d3cold;
        d3cold.wake_status = c.status;
        d3cold.depth = c.depth;
        d3cold.install(s.ext());
        s.ext()->D3ColdSupported = 7;
        EXPECT_EQ(tav_get_d3cold_capability_from_system(s.ext()), c.status) << c.depth;
        EXPECT_EQ(s.ext()->D3ColdSupported, c.supported) << c.depth;
        EXPECT_EQ(s.ext()->DeepestWakeableDstate, NT_SUCCESS(c.status) ? c.depth : DeviceWakeDepthNotWakeable);
    }
}

struct Rtd3Case {
    const char* name;
    LONG os_level;
    UCHAR rtd3_en, rtd3_mode, d3cold_supported;
    DEVICE_WAKE_DEPTH depth;
    BOOLEAN capable;
    int set_calls;
    BOOLEAN set_value;
};

class PciRtd3Config : public ::testing::TestWithParam<Rtd3Case> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, PciRtd3Config,
    ::testing::Values(Rtd3Case{"windows7", 3, 1, 1, 1, DeviceWakeDepthD3cold, TRUE, 0, FALSE},
                      Rtd3Case{"rtd3_off", 0, 0, 1, 1, DeviceWakeDepthD3cold, TRUE, 0, FALSE},
                      Rtd3Case{"mode_off", 0, 1, 4, 1, DeviceWakeDepthD3cold, TRUE, 0, FALSE},
                      Rtd3Case{"not_wakeable_deep", 0, 1, 1, 0, DeviceWakeDepthD2, TRUE, 0, FALSE},
                      Rtd3Case{"platform_allows", 0, 1, 1, 1, DeviceWakeDepthD3cold, TRUE, 1, TRUE},
                      Rtd3Case{"no_wake_from_d3cold", 0, 1, 0, 1, DeviceWakeDepthD3hot, TRUE, 1, FALSE},
                      Rtd3Case{"platform_cannot", 0, 1, 1, 1, DeviceWakeDepthD3cold, FALSE, 1, FALSE},
                      Rtd3Case{"force_hot", 0, 1, 2, 1, DeviceWakeDepthD3cold, TRUE, 1, FALSE},
                      Rtd3Case{"force_cold", 0, 1, 3, 1, DeviceWakeDepthD3hot, FALSE, 1, TRUE},
                      Rtd3Case{"unknown_mode", 0, 1, 5, 1, DeviceWakeDepthD3cold, TRUE, 0, FALSE}),
    [](const ::testing::TestParamInfo<Rtd3Case>& info) { return std::string(info.param.name); });

// Only on Windows 8 and later, with runtime D3 on and a reader that wakes from D3hot or
// deeper, is the bus driver told: the platform's capability when the reader can wake
// from D3cold (modes 0 and 1), never (2), always (3).
TEST_P(PciRtd3Config, TellsTheBusDriver)
{
    const Rtd3Case& c = GetParam();
    StubConfigSpace s;
    D3coldStub d3cold;
    d3cold.capable = c.capable;
    d3cold.install(s.ext());
    fdx* f = s.ext();
    f->OsLevel = c.os_level;
    f->CurrentPara->rtd3_en = c.rtd3_en;
    f->CurrentPara->rtd3_mode = c.rtd3_mode;
    f->D3ColdSupported = c.d3cold_supported;
    f->DeepestWakeableDstate = c.depth;
    EXPECT_EQ(tav_config_rtd3(f), STATUS_SUCCESS);
    EXPECT_EQ(d3cold.set_calls, c.set_calls);
    EXPECT_EQ(d3cold.set_value, c.set_value);
}

} // namespace
