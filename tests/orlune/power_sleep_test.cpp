// System sleep and hibernation of a started reader with an SD card, through the
// whole stack: the power manager's requests in Windows' order, the reader's
// device requests, the chip without main power and re-initialised after, the
// same card kept without a new child, a card exchanged while asleep seen as a
// new disk, and a reader that no longer answers.
#include "pq_power_fixture.h"

namespace {

class PqSleep : public pq_test::PqPowerTest {};

struct SleepCase {
    const char* name;
    SYSTEM_POWER_STATE state;
};

class PqSleepStates : public PqSleep, public ::testing::WithParamInterface<SleepCase> {};

const SleepCase kSleepCases[] = {{"s3", PowerSystemSleeping3}, {"s4", PowerSystemHibernate}};

TEST_P(PqSleepStates, RoundTripKeepsTheCardAndItsDisk)
{
    plug(hwsim::pq::kPq50C8);
    hwsim::cards::SdCard* card = make_card("sdhc");
    reader->insert_sd(card);
    run([&] {
        ntsim_test::StandInDisk* before_disk = start_disk({{u"uExtRtMode", 1}});
        ASSERT_NE(before_disk, nullptr);
        const PDEVICE_OBJECT child = children()[0];
        const std::vector<UCHAR> data = pattern(16, 3);
        ASSERT_EQ(before_disk->write(64, data, 512).status, STATUS_SUCCESS);
        const size_t identified = identifications();

        ASSERT_EQ(ntsim::power::set_system_state(GetParam().state), STATUS_SUCCESS);
        EXPECT_EQ(pdx()->PowerState, PowerDeviceD3);
        EXPECT_EQ(ntsim::power::reported_device_state(pdx()->Fdo), PowerDeviceD3);
        EXPECT_EQ(pdo_of(child)->DiskPowerState, ULONG(PowerDeviceD3)) << "the child followed the system";
        EXPECT_FALSE(reader->powered()) << "sleep keeps only auxiliary power";
        EXPECT_EQ(pdx()->sd->suspend_card_inserted, 1);

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_d0());
        EXPECT_EQ(ntsim::power::reported_device_state(pdx()->Fdo), PowerDeviceD0);
        EXPECT_GT(identifications(), identified) << "the card lost power and was identified again";
        ASSERT_EQ(children().size(), 1u);
        EXPECT_EQ(children()[0], child) << "the same card keeps its child";
        EXPECT_EQ(disk(), before_disk) << "and its disk, without re-enumeration";
        std::vector<UCHAR> back;
        ASSERT_EQ(disk()->read(64, 16, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        const std::vector<UCHAR> more = pattern(8, 9);
        ASSERT_EQ(disk()->write(300, more, 512).status, STATUS_SUCCESS);
        EXPECT_EQ(stored(card, 300, 8), more);
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(States, PqSleepStates, ::testing::ValuesIn(kSleepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A card exchanged while the system sleeps: the old disk is reported gone once
// and a disk for the new card takes its place; it reads the new card's bytes.
TEST_F(PqSleep, CardSwappedWhileAsleepIsANewDisk)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* first = make_card("sdhc");
    hwsim::cards::SdCard* second = make_card("sdxc");
    const std::vector<UCHAR> mark = pattern(4, 11);
    second->media().write(0, mark.data(), mark.size());
    reader->insert_sd(first);
    run([&] {
        ASSERT_NE(start_disk({{u"uExtRtMode", 1}}), nullptr);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        reader->remove_sd();
        reader->insert_sd(second);
        EXPECT_EQ(ntsim::power::system_state(), PowerSystemSleeping3) << "a card change does not wake the system";
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_d0());
        ASSERT_TRUE(wait_for([&] { return disk() != nullptr && pdx()->ResumeForceRemoveOldDisk == 0; }));
        ntsim_test::StandInDisk* d = disk();
        test_unit_ready(d);
        std::vector<UCHAR> back;
        ASSERT_EQ(d->read(0, 4, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, mark);
        EXPECT_EQ(pdx()->media_card.card_type, 0x21) << "the SDXC card is the medium now";
        stop_disk();
    });
}

// The reader answers all ones after the sleep: it is declared gone, D0 is still
// signalled so that nothing waits for it, and requests end as device removed.
TEST_F(PqSleep, ReaderGoneAtResumeIsDeclaredAndNothingWaits)
{
    plug(hwsim::pq::kPq20);
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ntsim_test::StandInDisk* d = start_disk();
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        reader->remove();
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_d0());
        EXPECT_EQ(pdx()->IsRemove, 1);
        std::vector<UCHAR> back;
        EXPECT_EQ(d->read(0, 1, 512, &back).status, STATUS_DEVICE_REMOVED);
        stop_disk();
    });
}

} // namespace
