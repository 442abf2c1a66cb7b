// The reader under the power framework: the record it registers by Windows version, the
// component idled when the reader reaches maximum power saving (device power then not
// required, runtime D3), a request bringing it back, directed power down and up of the
// reader and its child, and the registration given up at removal.
#include <atomic>

#include <ntsim/pofx_host.h>

#include "e2e_power_fixture.h"

namespace {

const std::string pofx_parameters =
    "\"supportPoFx\"=dword:00000001\n\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";

class E2ePowerPofx : public power_test::PowerReaderTest {
protected:
    ntsim::pofx::DeviceView view()
    {
        ntsim::pofx::DeviceView v;
        EXPECT_TRUE(ntsim::pofx::view(pdo(), &v)) << "the reader is not registered with the power framework";
        return v;
    }
    bool registered()
    {
        ntsim::pofx::DeviceView v;
        return ntsim::pofx::view(pdo(), &v);
    }
    bool in_d0() { return ext()->DevPower == PowerDeviceD0 && ext()->PowerTokenHeld == 0; }
};

struct VersionCase {
    const char* name;
    ULONG major, minor, build;
    ULONG record; // 0: not registered
};

class E2ePowerPofxVersion : public E2ePowerPofx, public ::testing::WithParamInterface<VersionCase> {};

// Windows 8 knows only the first record; 8.1 up to build 18363 takes the second; build
// 18364 brings the third with directed power. Windows 7 has no framework to register with.
TEST_P(E2ePowerPofxVersion, RegistersTheRecordItsSystemTakes)
{
    const VersionCase& c = GetParam();
    kernel.set_version(c.major, c.minor, c.build);
    reader_test::ReaderSetup setup;
    setup.parameters = pofx_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        if (c.record == 0) {
            EXPECT_FALSE(registered());
            EXPECT_EQ(ext()->PoHandle, nullptr);
            return;
        }
        const ntsim::pofx::DeviceView v = view();
        EXPECT_EQ(v.version, c.record);
        EXPECT_TRUE(v.started);
        ASSERT_EQ(v.components.size(), 1u);
        EXPECT_EQ(ext()->PofxIdleRequestOn, 1);
        const bool directed = ntsim::pofx::directed_power_down(pdo()) != STATUS_NOT_SUPPORTED;
        EXPECT_EQ(directed, c.record == PO_FX_VERSION_V3);
        if (directed) {
            EXPECT_EQ(ntsim::pofx::directed_power_up(pdo()), STATUS_SUCCESS);
            EXPECT_TRUE(wait_for([&] { return in_d0(); }));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Versions, E2ePowerPofxVersion,
                         ::testing::Values(VersionCase{"win7", 6, 1, 7601, 0}, VersionCase{"win8", 6, 2, 9200, 1},
                                           VersionCase{"win81", 6, 3, 9600, 2},
                                           VersionCase{"win10_18363", 10, 0, 18363, 2},
                                           VersionCase{"win10_18364", 10, 0, 18364, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The idle reader's component goes idle at maximum power saving; the framework then says
// device power is not required and the reader goes to runtime D3. A read activates the
// component again; the reader comes back to D0 before the read runs, and the framework is
// told it is powered on.
TEST_F(E2ePowerPofx, IdleComponentSendsTheReaderToD3AndAReadBringsItBack)
{
    reader_test::ReaderSetup setup;
    setup.parameters = pofx_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(8 * 512, 11);
        ASSERT_EQ(write(300, data).srb_status, SRB_STATUS_SUCCESS);

        ASSERT_TRUE(wait_for([&] { return ext()->DevPower == PowerDeviceD3 && ext()->DeviceState == SSResume; }))
            << "the framework never took the idle reader down";
        EXPECT_EQ(view().power, ntsim::pofx::DevicePower::NotRequired);
        EXPECT_FALSE(view().components[0].active);
        EXPECT_TRUE(view().components[0].wake) << "the component was idled without its wake hint";
        EXPECT_EQ(ext()->PofxActiveCount, 0);
        EXPECT_EQ(ext()->IsD0, 0);
        EXPECT_EQ(reported(), PowerDeviceD3);

        std::vector<UCHAR> back;
        EXPECT_EQ(read(300, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_EQ(ext()->DevPower, PowerDeviceD0);
        EXPECT_TRUE(wait_for([&] { return view().power == ntsim::pofx::DevicePower::Required; }));
        EXPECT_TRUE(view().components[0].active);
        EXPECT_EQ(ext()->PofxActiveCount, 1);
        EXPECT_EQ(ext()->IsD0, 1);
    });
    EXPECT_EQ(ntsim::pofx::check_unload(driver), 0u);
}

// Directed power down takes the reader out of D0 with the I/O token held; directed power up brings it back, the chip resumed, and I/O runs again.
TEST_F(E2ePowerPofx, DirectedPowerDownAndUp)
{
    reader_test::ReaderSetup setup;
    setup.parameters = pofx_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(4 * 512, 5);
        ASSERT_EQ(write(40, data).srb_status, SRB_STATUS_SUCCESS);

        ASSERT_EQ(ntsim::pofx::directed_power_down(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(ext()->DevPower, PowerDeviceD3);
        EXPECT_EQ(reported(), PowerDeviceD3);
        EXPECT_EQ(ext()->PowerTokenHeld, 1) << "the reader left D0 without holding the I/O token";

        ASSERT_EQ(ntsim::pofx::directed_power_up(pdo()), STATUS_SUCCESS);
        ASSERT_TRUE(wait_for([&] { return in_d0(); }));
        EXPECT_EQ(view().power, ntsim::pofx::DevicePower::Required);

        std::vector<UCHAR> back;
        EXPECT_EQ(read(40, 4, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
    EXPECT_EQ(ntsim::pofx::check_unload(driver), 0u);
}

// A directed power-up whose D0 request cannot be made (no memory for its context) still
// ends with the powered-on report the framework waits for; the reader gives its requests
// back rather than holding them for ever, and none succeeds on a reader without power.
TEST_F(E2ePowerPofx, DirectedPowerUpThatCannotRequestD0IsStillReported)
{
    reader_test::ReaderSetup setup;
    setup.parameters = pofx_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(4 * 512, 6);
        ASSERT_EQ(write(40, data).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(ntsim::pofx::directed_power_down(pdo()), STATUS_SUCCESS);

        kernel.pool().fail_nth(NT_TAG("CP12"), 1);
        ASSERT_EQ(ntsim::pofx::directed_power_up(pdo()), STATUS_SUCCESS);
        kernel.pool().stop_failing();
        ASSERT_TRUE(wait_for([&] { return view().power == ntsim::pofx::DevicePower::Required; }))
            << "the framework was never told the directed power-up ended";

        std::atomic<bool> done{false};
        ntsim_test::SrbResult r;
        std::vector<UCHAR> back;
        bool powered = false;
        PKTHREAD caller = kernel.start_thread("caller", [&] {
            r = read(40, 4, &back);
            powered = function().powered() && ext()->DevPower == PowerDeviceD0;
            done = true;
        });
        EXPECT_TRUE(wait_for([&] { return done.load(); })) << "the read waited for a reader nobody powers";
        KeWaitForSingleObject(caller, Executive, KernelMode, FALSE, nullptr);
        if (r.srb_status == SRB_STATUS_SUCCESS) {
            EXPECT_TRUE(powered) << "the read completed successfully while the reader was powered down";
            EXPECT_EQ(back, data);
        }
    });
    EXPECT_EQ(ntsim::pofx::check_unload(driver), 0u);
}

} // namespace
