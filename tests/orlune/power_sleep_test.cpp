// System sleep and hibernation of a started reader with an SD card, through the
// whole stack: the power manager's requests in Windows' order, the reader's
// device requests, the chip without main power and re-initialised after, the
// same card kept without a new child, a card exchanged while asleep seen as a
// new disk, a reader that no longer answers, card work stuck in a command
// the card never finishes, which does not hold the sleep, and a request
// waiting for the resume's D0 when the next sleep comes.
#include <algorithm>

#include <hwsim/pq/registers.h>
#include <orlune/power/pwr.h>

#include "newest_trace.h"
#include "pq_power_fixture.h"

namespace {

using pq_test::BackgroundWrite;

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
// A sleep that comes while a continuous read (CMD18) or write (CMD25) is
// still open, before its idle stop: the D0 exit ends it with CMD12 while the
// card still has power, and the data written are on the card.
class PqSleepOpenTransfer : public PqSleep, public ::testing::WithParamInterface<bool> {};

TEST_P(PqSleepOpenTransfer, D0ExitClosesIt)
{
    const bool write = GetParam();
    hwsim::cards::SdCard* card = make_card("sdhc");
    with_disk(hwsim::pq::kPq20, card, [&](ntsim_test::StandInDisk* disk) {
        const std::vector<UCHAR> data = pattern(128, 7);
        std::vector<UCHAR> read;
        ASSERT_EQ(write ? disk->write(256, data, 512).status : disk->read(256, 128, 512, &read).status,
                  STATUS_SUCCESS);
        ASSERT_EQ(pdx()->sd->cont_opcode, write ? 25u : 18u) << "the transfer stays open";
        const auto seen = commands_seen();
        const size_t stops = size_t(std::count(seen.begin(), seen.end(), 12u));
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        const auto after = commands_seen();
        EXPECT_EQ(size_t(std::count(after.begin(), after.end(), 12u)), stops + 1) << "CMD12 before the power went";
        EXPECT_EQ(pdx()->sd->cont_opcode, 0u);
        if (write) {
            EXPECT_EQ(stored(card, 256, 128), data);
        }
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_d0());
    });
}

INSTANTIATE_TEST_SUITE_P(Directions, PqSleepOpenTransfer, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Write" : "Read"); });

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

// A sleep that follows a resume at once waits for the re-initialisation's D0, and so
// does a write sent meanwhile: when D0 comes, the sleep powers the reader down again and
// the write waits for the next D0 rather than running on the chip without power (which
// would read all ones and declare the reader gone). Both wake on the same D0, in an
// order the host's scheduler decides: the rounds give each order its chance.
TEST_F(PqSleep, ARequestWaitingForTheResumeDoesNotRunIntoTheNextSleep)
{
    plug(hwsim::pq::kPq50C8);
    hwsim::cards::SdCard* card = make_card("sdhc");
    reader->insert_sd(card);
    run([&] {
        ntsim_test::StandInDisk* d = start_disk({{u"uExtRtMode", 1}});
        ASSERT_NE(d, nullptr);
        for (unsigned round = 0; round < 12; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
            ASSERT_NE(pdx()->PowerState, PowerDeviceD0) << "the re-initialisation is still to come";
            BackgroundWrite w{d, 64 + round * 8, pattern(8, round)};
            w.start();
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
            w.join();
            EXPECT_EQ(w.status, STATUS_SUCCESS);
            ASSERT_EQ(pdx()->IsRemove, 0) << "the reader was declared gone";
            EXPECT_EQ(stored(card, 64 + round * 8, 8), w.data);
        }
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

// A card that stops answering while it is being identified, with an SD
// command time-out (from the registry) longer than the power paths' limit
// and no hardware time-out on the chip (0x69 = 0: it waits for the card's
// busy without bound): the card-initialisation thread holds the card mutex
// in that command. The
// sleep does not wait for it beyond the limit: the wait is recorded, the
// hardware goes down and the system sleeps. At resume the re-initialisation
// waits for the stuck command to end, then identifies the card again, and the
// disk reads it.
TEST_F(PqSleep, ACardCommandStuckPastTheLimitDoesNotHoldTheSleep)
{
    constexpr ULONG kCommandTimeoutSeconds = 120;
    constexpr uint8_t kAllSendCid = 2;
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* card = make_card("sdhc");
    hwsim::cards::Fault stuck;
    stuck.kind = hwsim::cards::FaultKind::Busy; // busy without end: the command never completes
    stuck.command = kAllSendCid;
    card->faults().add(stuck);
    run([&] {
        ntsim_test::StandInDisk* d =
            start_disk({{u"uSdExtTimeoutShortIo", kCommandTimeoutSeconds}, {u"uSdExtHwTimeOutCnt", 0}});
        ASSERT_NE(d, nullptr);
        reader->insert_sd(card);
        ASSERT_TRUE(wait_for([&] { return identifications() == 1; }, 5000)) << "the card is being identified";

        const ULONG records = pdx()->ErrRing.total;
        const size_t journal_mark = reader->journal().entries().size();
        const ULONGLONG asleep_at = KeQueryInterruptTime();
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        const ULONGLONG waited_ms = (KeQueryInterruptTime() - asleep_at) / 10000;
        EXPECT_GE(waited_ms, ULONGLONG(POWER_WAIT_LIMIT_MS)) << "the card work had its time";
        EXPECT_LT(waited_ms, ULONGLONG(kCommandTimeoutSeconds) * 1000) << "the sleep did not wait for the card";
        EXPECT_TRUE(trace_holds("wait CardMutex ..... TIMEOUT"));
        EXPECT_GT(pdx()->ErrRing.total, records);
        EXPECT_EQ(pdx()->PowerState, PowerDeviceD3);
        // The power-down switched the slot off under the stuck command.
        const auto& journal = reader->journal().entries();
        bool slot_off = false;
        for (size_t i = journal_mark; i < journal.size(); ++i)
            slot_off |= journal[i].access == hwsim::pq::Access::write &&
                        journal[i].addr == hwsim::pq::reg::kSlotPower1 && !(journal[i].value & hwsim::pq::reg::kSdSlot);
        EXPECT_TRUE(slot_off);
        EXPECT_FALSE(reader->powered());

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_for([&] { return pdx()->PowerState == PowerDeviceD0 && KeReadStateEvent(&pdx()->PwrOnEvent); },
                             (kCommandTimeoutSeconds + 30) * 1000));
        EXPECT_GE(identifications(), 2u) << "identified again once the stuck command ended";
        std::vector<UCHAR> back;
        test_unit_ready(d);
        ASSERT_EQ(d->read(8, 2, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, stored(card, 8, 2));
        stop_disk();
    });
}

// A write the card never finishes (it stays busy after the first block),
// with SD time-outs longer than the power paths' limit and no hardware
// time-out on the chip (0x69 = 0): the SRB stays in
// execution and its thread holds the card mutex. The sleep waits for each at
// most the limit and the system sleeps. The write ends at its own time-out
// as a failure, never as a success; after resume the disk reads and writes
// the card.
TEST_F(PqSleep, AWriteStuckInTheCardDoesNotHoldTheSleep)
{
    constexpr ULONG kTimeoutSeconds = 120;
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* card = make_card("sdhc");
    reader->insert_sd(card);
    run([&] {
        ntsim_test::StandInDisk* d = start_disk({{u"uSdExtTimeoutShortIo", kTimeoutSeconds},
                                                 {u"uSdExtTimeoutLongIo", kTimeoutSeconds},
                                                 {u"uSdExtHwTimeOutCnt", 0}});
        ASSERT_NE(d, nullptr);
        for (uint8_t write_command : {24, 25}) {
            hwsim::cards::Fault busy;
            busy.kind = hwsim::cards::FaultKind::Busy; // programming without end
            busy.command = write_command;
            busy.phase = hwsim::cards::FaultPhase::Data;
            card->faults().add(busy);
        }
        const size_t commands = commands_seen().size();
        BackgroundWrite stuck{d, 40, pattern(1, 5)};
        stuck.start();
        ASSERT_TRUE(wait_for(
            [&] {
                const std::vector<uint32_t> seen = commands_seen();
                return std::find_if(seen.begin() + commands, seen.end(),
                                    [](uint32_t c) { return c == 24 || c == 25; }) != seen.end();
            },
            5000))
            << "the write reached the card";
        card->faults().clear(); // the card stays busy for that write alone

        const ULONGLONG asleep_at = KeQueryInterruptTime();
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        const ULONGLONG waited_ms = (KeQueryInterruptTime() - asleep_at) / 10000;
        EXPECT_LT(waited_ms, ULONGLONG(kTimeoutSeconds) * 1000) << "the sleep did not wait for the card";
        EXPECT_EQ(stuck.status, STATUS_PENDING) << "the write is still in the card";
        EXPECT_FALSE(reader->powered());

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_for([&] { return pdx()->PowerState == PowerDeviceD0 && KeReadStateEvent(&pdx()->PwrOnEvent); },
                             (kTimeoutSeconds + 30) * 1000));
        stuck.join();
        EXPECT_FALSE(NT_SUCCESS(stuck.status)) << "the write the card never finished is not reported done";

        test_unit_ready(d);
        const std::vector<UCHAR> data = pattern(4, 6);
        ASSERT_EQ(d->write(80, data, 512).status, STATUS_SUCCESS);
        EXPECT_EQ(stored(card, 80, 4), data);
        std::vector<UCHAR> back;
        ASSERT_EQ(d->read(80, 4, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        stop_disk();
    });
}

} // namespace
