// System sleep and hibernation of a started reader with an SD card, through the whole
// stack: the power manager's requests in Windows' order, the reader's device requests, the
// chip suspended and resumed, and data read back byte for byte afterwards.
#include <atomic>

#include "e2e_power_fixture.h"

namespace {

class E2ePowerSleep : public power_test::PowerReaderTest {};

struct SleepCase {
    PCSTR name;
    SYSTEM_POWER_STATE state;
};

class E2ePowerSleepStates : public E2ePowerSleep, public ::testing::WithParamInterface<SleepCase> {};

const SleepCase sleep_cases[] = {{"s3", PowerSystemSleeping3}, {"s4", PowerSystemHibernate}};

TEST_P(E2ePowerSleepStates, RoundTripKeepsTheCardsData)
{
    run_reader({}, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> before = pattern(16 * 512, 1);
        ASSERT_EQ(write(64, before).srb_status, SRB_STATUS_SUCCESS);
        const size_t identified = identifications();

        ASSERT_EQ(ntsim::power::set_system_state(GetParam().state), STATUS_SUCCESS);
        EXPECT_EQ(ext()->SysPower, GetParam().state);
        EXPECT_EQ(ext()->DevPower, PowerDeviceD3);
        EXPECT_EQ(reported(), PowerDeviceD3);
        EXPECT_EQ(ext()->PowerTokenHeld, 1) << "the token is held while the reader is below D0";
        EXPECT_FALSE(function().powered()) << "the platform keeps only auxiliary power in S3 and S4";

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(ext()->DevPower, PowerDeviceD0);
        EXPECT_EQ(reported(), PowerDeviceD0);
        EXPECT_EQ(ext()->PowerTokenHeld, 0);
        EXPECT_EQ(ext()->nPowerAction, 0);

        std::vector<UCHAR> back;
        ASSERT_EQ(read(64, 16, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, before);
        EXPECT_GT(identifications(), identified) << "the card lost power with the reader and was identified again";
        const std::vector<UCHAR> after = pattern(8 * 512, 2);
        ASSERT_EQ(write(200, after).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(200, 8 * 512), after);
    });
}

INSTANTIATE_TEST_SUITE_P(States, E2ePowerSleepStates, ::testing::ValuesIn(sleep_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// S1 keeps main power: the reader's chip is suspended without losing its state, a
// wait-wake request is armed for the standby, and the chip's card-detect resume enables
// are off, so a card taken out during standby does not wake the system; it is seen as
// gone once the system is back.
TEST_F(E2ePowerSleep, StandbyArmsWaitWakeAndACardChangeDoesNotWake)
{
    reader_test::ReaderSetup setup;
    setup.parameters = "\"RemoteWakeupEnable\"=dword:00000001\n";
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> before = pattern(8 * 512, 5);
        ASSERT_EQ(write(64, before).srb_status, SRB_STATUS_SUCCESS);

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping1), STATUS_SUCCESS);
        EXPECT_EQ(ext()->SysPower, PowerSystemSleeping1);
        EXPECT_NE(ext()->DevPower, PowerDeviceD0);
        EXPECT_TRUE(function().powered()) << "S1 keeps main power";
        EXPECT_EQ(ext()->WaitWakeInProgress, 1) << "no wait-wake armed for standby";

        remove_card();
        tav_delay_ms(500);
        EXPECT_EQ(ntsim::power::system_state(), PowerSystemSleeping1) << "a card change woke the system";
        insert_card();

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
        std::vector<UCHAR> back;
        ASSERT_EQ(read(64, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, before);
        EXPECT_EQ(ext()->PowerTokenHeld, 0);
    });
}

// A read sent while the system sleeps waits for the token and completes with the data
// once the reader is back; it never completes while the reader is below D0.
TEST_F(E2ePowerSleep, RequestDuringSleepWaitsAndCompletesAfterWake)
{
    run_reader({}, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(8 * 512, 5);
        ASSERT_EQ(write(300, data).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);

        std::atomic<bool> done{false};
        ntsim_test::SrbResult result;
        std::vector<UCHAR> back;
        PKTHREAD caller = kernel.start_thread("caller", [&] {
            result = read(300, 8, &back);
            done = true;
        });
        tav_delay_ms(3000);
        EXPECT_FALSE(done) << "a request completed while the reader was powered down";
        EXPECT_EQ(ext()->DevPower, PowerDeviceD3);

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        KeWaitForSingleObject(caller, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
}

// A card exchanged while the system sleeps is identified anew before anything is read
// from it: the disk hears of the exchange through a unit attention, and what is read is
// the new card's data, never the old card's.
TEST_F(E2ePowerSleep, CardSwappedDuringSleepIsSeenAsNew)
{
    run_reader({}, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> old_data = pattern(8 * 512, 7);
        ASSERT_EQ(write(40, old_data).srb_status, SRB_STATUS_SUCCESS);
        std::vector<UCHAR> warm;
        ASSERT_EQ(read(40, 8, &warm).srb_status, SRB_STATUS_SUCCESS);
        const size_t identified = identifications();

        hwsim::cards::CardProfile profile;
        ASSERT_TRUE(hwsim::cards::builtin_profile("sdhc", &profile));
        profile.cid[0] ^= 0x5A; // another card of the same kind
        hwsim::cards::SdCard other(machine.scheduler(), profile);
        const std::vector<UCHAR> new_data = pattern(8 * 512, 99);
        other.media().write(40 * 512ull, new_data.data(), new_data.size());

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().remove_sd();
            chip().insert_sd(&other);
        }
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);

        // The disk's media polling hears of the exchange once: unit attention, medium changed.
        ntsim_test::SrbResult r;
        for (int i = 0; i < 50; i++) {
            r = test_unit_ready();
            if (!(r.sense.size() > 2 && (r.sense[2] & 0x0F) == 0x02))
                break;
            tav_delay_ms(100);
        }
        ASSERT_GT(r.sense.size(), 12u) << "no unit attention for the exchanged card";
        EXPECT_EQ(r.sense[2] & 0x0F, 0x06);
        EXPECT_EQ(r.sense[12], 0x28);
        EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_SUCCESS) << "the unit attention is reported once";

        std::vector<UCHAR> back;
        ASSERT_EQ(read(40, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, new_data) << "the old card's data served for the new card";
        EXPECT_GT(identifications(), identified) << "the new card was never identified";
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().remove_sd();
        }
    });
}

} // namespace
