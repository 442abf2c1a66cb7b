// Power transitions crossing I/O, wakes and removal, through the whole stack with the
// verifier on: every request completes, nothing hangs, and no request completes
// successfully while the reader it needed is powered down.
#include <atomic>

#include <ntsim/pofx_host.h>

#include "e2e_power_fixture.h"

namespace {

const std::string rtd3_parameters = "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";
const std::string pofx_parameters = rtd3_parameters + "\"supportPoFx\"=dword:00000001\n";

class E2ePowerRace : public power_test::PowerReaderTest {
protected:
    bool asleep() { return ext()->DevPower == PowerDeviceD3 && ext()->PowerTokenHeld == 1; }
    void vanish()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        chip().remove_reader();
    }
};

// A system sleep requested while a long read is on its way: the read is either finished
// before the reader leaves D0 or waits for the wake; either way it completes once, with
// the card's data, and never while the reader is powered down.
TEST_F(E2ePowerRace, SleepRequestedDuringATransfer)
{
    run_reader({}, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(128 * 512, 21);
        ASSERT_EQ(write(1000, data).srb_status, SRB_STATUS_SUCCESS);

        for (ULONG lead_us : {0u, 200u, 1000u, 5000u}) {
            std::atomic<bool> done{false};
            ntsim_test::SrbResult result;
            std::vector<UCHAR> back;
            PKTHREAD caller = kernel.start_thread("reader", [&] {
                result = read(1000, 128, &back);
                done = true;
            });
            KeStallExecutionProcessor(lead_us);
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
            EXPECT_TRUE(asleep());
            const bool finished_before = done;
            tav_delay_ms(500);
            EXPECT_EQ(bool(done), finished_before) << "a read completed while the reader was asleep (lead "
                                                   << lead_us << " us)";
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
            KeWaitForSingleObject(caller, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS) << "lead " << lead_us << " us";
            EXPECT_EQ(back, data) << "lead " << lead_us << " us";
            ASSERT_TRUE(wait_ready());
        }
        EXPECT_EQ(ext()->nPowerAction, 0);
    });
}

struct RemovalCase {
    const char* name;
    std::string parameters;
    bool system_sleep; // S3; otherwise runtime D3 of an idle reader
};

class E2ePowerRemovalWhileDown : public E2ePowerRace, public ::testing::WithParamInterface<RemovalCase> {};

// The reader vanishes while the power path holds the I/O token (system sleep, runtime D3,
// runtime D3 under the power framework): the read waiting for the token completes with a
// failure, the removal finishes, the registration with the framework is given up.
TEST_P(E2ePowerRemovalWhileDown, WaitingReadFailsAndRemovalFinishes)
{
    reader_test::ReaderSetup setup;
    setup.parameters = GetParam().parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        if (GetParam().system_sleep) {
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        } else {
            ASSERT_TRUE(wait_for([&] { return asleep() && ext()->DeviceState == SSResume; }));
        }

        std::atomic<bool> done{false};
        ntsim_test::SrbResult result;
        std::vector<UCHAR> back;
        PDEVICE_OBJECT fdo_pdo = pdo();
        PKTHREAD caller = kernel.start_thread("reader", [&] {
            result = read(10, 8, &back);
            done = true;
        });
        tav_delay_ms(200);
        EXPECT_FALSE(done && result.srb_status == SRB_STATUS_SUCCESS)
            << "a read completed successfully while the reader was powered down";
        vanish();
        ntsim::pnp::surprise_remove(fdo_pdo);
        KeWaitForSingleObject(caller, Executive, KernelMode, FALSE, nullptr);
        EXPECT_NE(result.srb_status, SRB_STATUS_SUCCESS);
        ntsim::pofx::DeviceView v;
        EXPECT_FALSE(ntsim::pofx::view(fdo_pdo, &v)) << "the removed reader is still registered";
        if (GetParam().system_sleep) {
            EXPECT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, E2ePowerRemovalWhileDown,
                         ::testing::Values(RemovalCase{"s3", "", true}, RemovalCase{"runtime_d3", rtd3_parameters, false},
                                           RemovalCase{"runtime_d3_pofx", pofx_parameters, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card removal wakes a reader in runtime D3 (PME, wait-wake completing) at the moment a
// system sleep cancels that wait-wake: whichever wins, the request completes once, the
// reader sleeps and wakes with the system, and the removal is seen afterwards.
TEST_F(E2ePowerRace, WaitWakeCompletionAgainstItsCancel)
{
    reader_test::ReaderSetup setup;
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        ASSERT_TRUE(wait_for([&] { return asleep() && ext()->DeviceState == SSResume; }));
        ASSERT_EQ(ext()->WaitWakeInProgress, 1);

        NTSTATUS sleep_status = STATUS_PENDING;
        PKTHREAD sleeper = kernel.start_thread("system", [&] {
            sleep_status = ntsim::power::set_system_state(PowerSystemSleeping3);
        });
        remove_card();
        KeWaitForSingleObject(sleeper, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(sleep_status, STATUS_SUCCESS);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_for([&] { return ext()->DevPower == PowerDeviceD0 && ext()->PowerTokenHeld == 0; }));
        bool gone = false;
        for (int i = 0; i < 50 && !gone; i++) {
            const ntsim_test::SrbResult r = test_unit_ready();
            gone = r.sense.size() > 12 && (r.sense[2] & 0x0F) == 0x02 && r.sense[12] == 0x3A;
            tav_delay_ms(100);
        }
        EXPECT_TRUE(gone) << "the card removed during the race is still reported";
        EXPECT_EQ(ext()->nPowerAction, 0);
    });
}

} // namespace
