// The card-detect thread on a started kc31 with an SD card model: with `mac`, the child
// disk comes and goes with the card through the thread's cycles alone (the core queues no
// bus-relations work while the thread runs), a card exchanged while the system sleeps is
// taken away and the new card shown, a medium ejected by the host or safely removed is
// reported once, and settings that give the thread nothing to watch
// do not start it.
#include "reader_fixture.h"

#include <ntsim/pnp_manager.h>
#include <ntsim/power_host.h>

#include "tavrel/frame/device_ext.h"

namespace {

const std::string thread_on = "\"CardDetectThreadEnable\"=dword:00000001\n\"DetectInterval\"=dword:00000064\n";
const std::string mac_on = "\"MAC\"=dword:00000001\n";

class E2eCardDetectThread : public reader_test::ReaderTest {
protected:
    using reader_test::ReaderTest::wait_for;
    // Virtual time in steps of 100 ms until `done` holds (at most 10 s).
    template <typename Pred>
    bool wait_for(Pred done)
    {
        for (ULONG waited = 0; waited < 10000; waited += 100) {
            if (done())
                return true;
            tav_delay_ms(100);
        }
        return done();
    }
    // A started reader with the thread and MAC whose card's child is settled (the thread
    // has seen it shown and taken the card's identity), then `body`.
    void run_settled(const std::function<void()>& body)
    {
        reader_test::ReaderSetup setup;
        setup.parameters = thread_on + mac_on;
        run_reader(setup, [&] {
            ASSERT_TRUE(wait_ready());
            ASSERT_TRUE(two_more_cycles());
            body();
        });
    }
    // A card of the built-in SDHC profile whose first CID byte is XORed with `cid_flip`.
    std::unique_ptr<hwsim::cards::SdCard> sdhc_card(UCHAR cid_flip)
    {
        hwsim::cards::CardProfile profile;
        EXPECT_TRUE(hwsim::cards::builtin_profile("sdhc", &profile));
        profile.cid[0] ^= cid_flip;
        return std::make_unique<hwsim::cards::SdCard>(machine.scheduler(), profile);
    }
    // The card in the slot exchanged for `other` while the system sleeps.
    void swap_during_sleep(hwsim::cards::SdCard* other)
    {
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().remove_sd();
            chip().insert_sd(other);
        }
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
    }
    // Two more cycles of the thread have ended: the changes the first one saw are settled
    // and the next one has seen the child with its medium (it then takes the card's identity).
    bool two_more_cycles()
    {
        const UCHAR start = ext()->CardDetectRoundCount;
        return wait_for([&] { return ext()->CardDetectRoundCount >= start + 2; }, 15000);
    }
};

TEST_F(E2eCardDetectThread, ChildFollowsTheCardThroughTheThread)
{
    reader_test::ReaderSetup setup;
    setup.parameters = thread_on + mac_on;
    setup.card_inserted = false;
    run_reader(setup, [&] {
        ASSERT_NE(ext()->Io.CardDetectThread, nullptr);
        EXPECT_EQ(child(), nullptr);
        insert_card();
        ASSERT_TRUE(wait_for([&] { return disk() != nullptr; })) << "the inserted card's child never came";
        EXPECT_TRUE(wait_ready());
        EXPECT_EQ(ext()->BusRelationsUpdatePending, 0) << "the core queued bus-relations work beside the thread";
        EXPECT_GE(ext()->CardDetectRoundCount, 1);

        remove_card();
        EXPECT_TRUE(wait_for([&] { return child() == nullptr; })) << "the removed card's child stayed";
        insert_card();
        EXPECT_TRUE(wait_for([&] { return disk() != nullptr; }));
        EXPECT_TRUE(wait_ready());
    });
}

// Another card of the same kind put in while the system sleeps: the thread notices the
// new identity, takes the old child away and brings a child for the new card, whose data
// is what is read.
TEST_F(E2eCardDetectThread, CardExchangedDuringSleepIsShownAsANewChild)
{
    run_settled([&] {
        PDEVICE_OBJECT first = child();
        std::unique_ptr<hwsim::cards::SdCard> other = sdhc_card(0x5A);
        const std::vector<UCHAR> data(4 * 512, 0xC3);
        other->media().write(30 * 512ull, data.data(), data.size());

        swap_during_sleep(other.get());
        EXPECT_TRUE(wait_for([&] { return child() != first; })) << "the old card's child stayed";
        ASSERT_TRUE(wait_for([&] { return disk() != nullptr; })) << "no child for the new card";
        ASSERT_TRUE(wait_ready());
        std::vector<UCHAR> back;
        EXPECT_EQ(read(30, 4, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        remove_card();
    });
}

// A card taken out and put back while the system sleeps (between two cycles): the thread
// knows the card by the identity it took while the child showed it. The same card comes
// back under the same child; another card (other CID) or the same one with its
// write-protect switch moved gets a new child.
struct SleepSwap {
    const char* name;
    UCHAR cid_flip;  // XORed into the card's first CID byte
    bool wp_switch;  // the write-protect switch after the swap
    bool new_child;
};

class E2eCardDetectThreadSwap : public E2eCardDetectThread, public ::testing::WithParamInterface<SleepSwap> {};

TEST_P(E2eCardDetectThreadSwap, IdentityDecidesWhetherTheChildStays)
{
    run_settled([&] {
        PDEVICE_OBJECT first = child();
        std::unique_ptr<hwsim::cards::SdCard> other = sdhc_card(GetParam().cid_flip);
        other->set_write_protect_switch(GetParam().wp_switch);

        swap_during_sleep(other.get());
        ASSERT_TRUE(two_more_cycles());
        ASSERT_TRUE(two_more_cycles());
        EXPECT_TRUE(wait_ready());
        EXPECT_EQ(child() != first, GetParam().new_child);
        remove_card();
    });
}

INSTANTIATE_TEST_SUITE_P(SleepSwaps, E2eCardDetectThreadSwap,
                         ::testing::Values(SleepSwap{"SameCard", 0, false, false},
                                           SleepSwap{"OtherCid", 0x5A, false, true},
                                           SleepSwap{"WriteProtectMoved", 0, true, true}),
                         [](const ::testing::TestParamInfo<SleepSwap>& info) { return info.param.name; });

// The medium taken from the host's view while the card stays in the slot: by the disk's
// START STOP UNIT (eject) or by the user's safe removal. The thread reports it once: the
// child goes, the LUN's mark turns to "reported" (2), and the thread keeps its pace (no
// request to the PnP manager and no wait for it in every later cycle). Taking the card out
// clears the mark; the next card's child comes within a few cycles.
struct HostRemoval {
    const char* name;
    bool safe_removal; // else the disk's START STOP UNIT with LoEj
};

class E2eCardDetectThreadRemoval : public E2eCardDetectThread, public ::testing::WithParamInterface<HostRemoval> {};

TEST_P(E2eCardDetectThreadRemoval, MediumTakenByTheHostIsReportedOnce)
{
    run_settled([&] {
        const UCHAR* mark = GetParam().safe_removal ? ext()->CardRemoved : ext()->CardEjected;
        if (GetParam().safe_removal) {
            EXPECT_EQ(ntsim::pnp::eject(child()), STATUS_SUCCESS);
        } else {
            const ntsim_test::SrbResult eject =
                disk()->execute({0x1B, 0, 0, 0, 0x02, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
            EXPECT_EQ(eject.srb_status, SRB_STATUS_SUCCESS);
        }
        EXPECT_TRUE(wait_for([&] { return child() == nullptr; }, 2000)) << "the child of the taken medium stayed";
        EXPECT_TRUE(wait_for([&] { return mark[0] == 2; }, 2000)) << "mark " << int(mark[0]);
        // Some cycles later the child is still not reported and the mark still says so.
        tav_delay_ms(1500);
        EXPECT_EQ(child(), nullptr);
        EXPECT_EQ(mark[0], 2);

        remove_card();
        EXPECT_TRUE(wait_for([&] { return mark[0] == 0; }, 1500)) << "the mark stayed after the card went";
        insert_card();
        EXPECT_TRUE(wait_for([&] { return disk() != nullptr; }, 3000)) << "no child for the next card";
        EXPECT_TRUE(wait_ready());
    });
}

INSTANTIATE_TEST_SUITE_P(HostRemovals, E2eCardDetectThreadRemoval,
                         ::testing::Values(HostRemoval{"HostEject", false}, HostRemoval{"SafeRemoval", true}),
                         [](const ::testing::TestParamInfo<HostRemoval>& info) { return info.param.name; });

// The thread starts only with something to watch: neither `mac` nor `icon` nor auto delink
// leaves it off, and the cards still reach the child through the card-status pass.
TEST_F(E2eCardDetectThread, NothingToWatchLeavesTheThreadOff)
{
    reader_test::ReaderSetup setup;
    setup.parameters = thread_on + "\"MAC\"=dword:00000000\n\"Icon\"=dword:00000000\n\"EnableAutoDelink\"=dword:00000000\n";
    run_reader(setup, [&] {
        EXPECT_EQ(ext()->Io.CardDetectThread, nullptr);
        EXPECT_TRUE(wait_ready());
    });
}

} // namespace
