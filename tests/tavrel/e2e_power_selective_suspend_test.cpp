// Selective suspend of a started reader with an SD card: an idle reader goes to D3 after its
// idle interval in virtual time, and the next request that needs it brings it back to D0
// before it runs; nothing completes while the reader is powered down.
#include "e2e_power_fixture.h"

namespace {

const std::string rtd3_parameters = "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";

class E2ePowerSelectiveSuspend : public power_test::PowerReaderTest {
protected:
    // Virtual time with no request until the reader is in D3 (at most `ms`).
    bool idle_until_d3(ULONG ms = 20000)
    {
        for (ULONG waited = 0; waited < ms; waited += 100) {
            if (ext()->DevPower == PowerDeviceD3 && ext()->DeviceState == SSResume)
                return true;
            tav_delay_ms(100);
        }
        return false;
    }
};

TEST_F(E2ePowerSelectiveSuspend, IdleReaderSleepsAndAReadWakesIt)
{
    reader_test::ReaderSetup setup;
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(8 * 512, 3);
        ASSERT_EQ(write(500, data).srb_status, SRB_STATUS_SUCCESS);

        ASSERT_TRUE(idle_until_d3()) << "the idle reader stayed in D0";
        EXPECT_EQ(reported(), PowerDeviceD3);
        EXPECT_FALSE(function().powered()) << "runtime D3 on a platform with D3cold removes main power";

        std::vector<UCHAR> back;
        const ntsim_test::SrbResult r = read(500, 8, &back);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_EQ(ext()->DevPower, PowerDeviceD0);
        EXPECT_EQ(ext()->DeviceState, Working);
        EXPECT_EQ(ext()->PowerTokenHeld, 0);
    });
}

} // namespace
