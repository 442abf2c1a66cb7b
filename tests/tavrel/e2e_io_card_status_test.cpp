// The card-status update on a started reader: card insertion and removal reach the core's
// polling pass, the card double resets or releases the card, and the pass (run by the
// bus-relations work item the core asks for, or here as that work item runs it after a
// resume) brings the child in line: with `mac` the PnP manager
// re-enumerates and the child disk comes and goes with the card; an exchanged card behind
// a child that shows a medium takes two passes; an ejected card's child comes back with
// the next card.
#include <ntsim/power_host.h>

#include "e2e_io_fixture.h"

#include "tavrel/io/card_status.h"

namespace {

constexpr const char* MAC_ON = "\"MAC\"=dword:00000001\n";

class E2eIoCardStatus : public io_test::IoReaderTest {
protected:
    // One pass, then the PnP manager's work that it asked for.
    int pass()
    {
        const int result = tav_update_carddetect_status(ext());
        ntsim::pnp::wait_idle();
        return result;
    }
    // The bus-relations work a card change asked for has run: the polling pass that saw the
    // change (it holds the I/O token) is over, then every pass it asked for, then the PnP
    // manager's work.
    void settle()
    {
        tav_lock_device(ext());
        tav_unlock_device(ext());
        while (ext()->BusRelationsUpdatePending != 0)
            tav_delay_ms(10);
        ntsim::pnp::wait_idle();
    }
    pdx* child_ext() { return static_cast<pdx*>(ext()->ChildPdo[0]->DeviceExtension); }
    UCHAR action() { return ext()->Io.LunChanges[0].action; }
    sd_card* sd() { return static_cast<sd_card*>(sd_record()->extra); }
};

// With `mac` the child disk exists for the PnP manager only while a card is in it.
TEST_F(E2eIoCardStatus, ChildComesAndGoesWithTheCard)
{
    run_with_card(
        [&] {
            EXPECT_EQ(child(), nullptr);
            insert_card();
            ASSERT_TRUE(wait_card(CARD_READY, true));
            settle();
            EXPECT_EQ(action(), LUN_CHANGE_ADD);
            ASSERT_NE(disk(), nullptr);
            EXPECT_EQ(child_ext()->CardLogicalExist, 1);
            EXPECT_EQ(child_ext()->CardPhysicalExist, 1);
            EXPECT_EQ(child_ext()->ShownCardType, 0x02); // an SD card
            EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);

            remove_card();
            ASSERT_TRUE(wait_card(CARD_INSERTED, false));
            EXPECT_EQ(io_double::state().counts.releases, 1);
            settle();
            EXPECT_EQ(action(), LUN_CHANGE_REMOVE);
            EXPECT_EQ(child(), nullptr);
        },
        MAC_ON, false);
}

// Without `mac` the child stays; the pass gives it its medium and asks nothing of the PnP manager.
TEST_F(E2eIoCardStatus, WithoutMacTheChildStaysAndGainsItsMedium)
{
    run_with_card(
        [&] {
            PDEVICE_OBJECT before = child();
            ASSERT_NE(before, nullptr);
            insert_card();
            ASSERT_TRUE(wait_card(CARD_READY, true));
            settle();
            EXPECT_EQ(action(), LUN_CHANGE_ADD);
            EXPECT_EQ(child(), before);
            EXPECT_EQ(child_ext()->CardLogicalExist, 1);
        },
        "", false);
}

struct ExchangeCase {
    PCSTR name;
    bool identity_check; // diffSTCAfterSuspend
    int change;          // what differs after the "resume"
    bool noticed;
};
enum { SAME_CARD, OTHER_CID, WP_MOVED, OTHER_KIND };

const ExchangeCase exchange_cases[] = {
    {"same card", true, SAME_CARD, false},
    {"another CID", true, OTHER_CID, true},
    {"another CID without identity checks", false, OTHER_CID, false},
    {"write protect moved", true, WP_MOVED, true},
    {"another kind", false, OTHER_KIND, true},
};

class E2eIoCardExchange : public E2eIoCardStatus, public ::testing::WithParamInterface<ExchangeCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, E2eIoCardExchange, ::testing::ValuesIn(exchange_cases),
                         [](const auto& info) { return reader_test::case_name(info.param.name); });

// A card exchanged behind a child that shows a medium (as a sleep would hide it): the first
// pass takes the medium away and answers 100, the second brings the new card back.
TEST_P(E2eIoCardExchange, NoticedAndShownAgainInTwoPasses)
{
    const ExchangeCase& c = GetParam();
    const std::string parameters =
        std::string(MAC_ON) + "\"diffSTCAfterSuspend\"=dword:0000000" + (c.identity_check ? "1" : "0") + "\n";
    run_with_card(
        [&] {
            settle();
            ASSERT_NE(disk(), nullptr);
            PDEVICE_OBJECT first = child();
            with_token([&] {
                if (c.change == OTHER_CID)
                    sd()->raw_cid[9] ^= 0xFF;
                else if (c.change == WP_MOVED)
                    card_set_flag(sd_record(), CARD_WP);
                else if (c.change == OTHER_KIND)
                    sd()->sd_type = SD_TYPE_MMC;
            });
            if (!c.noticed) {
                EXPECT_EQ(pass(), 0);
                EXPECT_EQ(action(), LUN_CHANGE_NONE);
                EXPECT_EQ(child(), first);
                return;
            }
            EXPECT_EQ(pass(), TAV_CARD_REPLACED);
            EXPECT_EQ(action(), LUN_CHANGE_REMOVE);
            EXPECT_EQ(child(), nullptr);
            EXPECT_EQ(pass(), 0);
            EXPECT_EQ(action(), LUN_CHANGE_ADD);
            ASSERT_NE(child(), nullptr);
            EXPECT_EQ(child_ext()->CardLogicalExist, 1);
            if (c.change == OTHER_KIND) {
                EXPECT_EQ(child_ext()->ShownCardType, 0x08); // MMC
            }
            if (c.identity_check) {
                EXPECT_EQ(RtlCompareMemory(ext()->Io.DiskId[0], sd()->raw_cid, 16), 16u);
            }
            EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
        },
        parameters);
}

// The host ejects the card: its child goes. The card is then exchanged: the next card's
// child comes back.
TEST_F(E2eIoCardStatus, EjectedCardsChildComesBackWithTheNextCard)
{
    run_with_card(
        [&] {
            settle();
            ASSERT_NE(disk(), nullptr);
            const ntsim_test::SrbResult eject =
                disk()->execute({0x1B, 0, 0, 0, 0x02, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
            EXPECT_EQ(eject.srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(ext()->CardEjected[0], 1);
            settle();
            EXPECT_EQ(child(), nullptr);

            remove_card();
            ASSERT_TRUE(wait_card(CARD_INSERTED, false));
            settle();
            EXPECT_EQ(ext()->CardEjected[0], 0);
            io_double::state().cid[9] ^= 0xFF;
            insert_card();
            ASSERT_TRUE(wait_card(CARD_READY, true));
            settle();
            EXPECT_EQ(action(), LUN_CHANGE_ADD);
            ASSERT_NE(disk(), nullptr);
            EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
        },
        MAC_ON);
}

// A pass needs the I/O token and a reader that serves requests: without LUNs it returns at
// once; while the token is held by a reader going down to D3 it ends without waiting for it.
TEST_F(E2eIoCardStatus, PassNeverWaitsForAReaderThatCannotServe)
{
    run_with_card([&] {
        tav_lock_device(ext());
        const UCHAR luns = ext()->LunCount;
        ext()->LunCount = 0;
        EXPECT_EQ(tav_update_carddetect_status(ext()), 0);
        ext()->LunCount = luns;
        const LONG power = ext()->DevPower;
        ext()->DevPower = 4; // D3
        const LONGLONG before = tav_get_time_ms();
        EXPECT_EQ(tav_update_carddetect_status(ext()), 0);
        EXPECT_LE(tav_get_time_ms() - before, 50);
        EXPECT_EQ(ext()->Io.CardClassChanged, 0);
        ext()->DevPower = power;
        tav_unlock_device(ext());
    });
}

// The first cycle after a resume dates the debounce of a pending insertion back, so the
// next debounce step resets the card at once.
TEST_F(E2eIoCardStatus, ResumeCycleDatesAPendingInsertionBack)
{
    run_with_card([&] {
        with_token([&] {
            cr* c = ext()->cr;
            ::card* s = sd_record();
            s->debounce_active = 0;
            c->need_reset = 0;
            tav_win_set_show_cnt(c);
            EXPECT_EQ(s->debounce_active, 0);
            c->need_reset = 1 << CARD_CLASS_SD;
            tav_win_set_show_cnt(c);
            EXPECT_EQ(s->debounce_active, 1);
            EXPECT_GT(cr_now_ms() - s->debounce_start_ms, ULONGLONG(c->option.cd_debounce_time));
            c->need_reset = 0;
        });
    }, "", false);
}

// A medium the host ejected stays ejected through a hibernation; a fast start-up (a
// shutdown the system ends in hibernation) starts the system afresh, so the card left in the
// slot is shown again: the power-up takes the child's medium for unknown and the first
// card-status pass clears the eject.
struct EjectCase {
    const char* name;
    POWER_ACTION action;
    bool shown_again;
};

const EjectCase eject_cases[] = {
    {"fast_startup", PowerActionShutdownOff, true},
    {"hibernation", PowerActionHibernate, false},
};

class E2eIoEjectAcrossS4 : public E2eIoCardStatus, public ::testing::WithParamInterface<EjectCase> {};

TEST_P(E2eIoEjectAcrossS4, EjectedMedium)
{
    run_with_card(
        [&] {
            settle();
            ASSERT_NE(disk(), nullptr);
            EXPECT_EQ(disk()->execute({0x1B, 0, 0, 0, 0x02, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0).srb_status,
                      SRB_STATUS_SUCCESS);
            settle();
            ASSERT_EQ(child(), nullptr);

            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemHibernate, GetParam().action), STATUS_SUCCESS);
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
            tav_delay_ms(2000);
            settle();
            EXPECT_EQ(ext()->Io.FastStartup, 0) << "read once by the first pass";
            if (GetParam().shown_again) {
                EXPECT_EQ(ext()->CardEjected[0], 0);
                ASSERT_NE(disk(), nullptr);
                EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
            } else {
                EXPECT_EQ(ext()->CardEjected[0], 1);
                EXPECT_EQ(child(), nullptr);
            }
        },
        MAC_ON);
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eIoEjectAcrossS4, ::testing::ValuesIn(eject_cases),
                         [](const ::testing::TestParamInfo<EjectCase>& i) { return std::string(i.param.name); });

// A card whose reset failed is left alone until it leaves the slot; a fast start-up starts
// the system afresh, so the power-up forgets the failure and the card is reset again.
TEST_F(E2eIoCardStatus, FailedCardIsResetAgainAfterAFastStartup)
{
    run_with_card(
        [&] {
            io_double::state().reset_fails = true;
            insert_card();
            ASSERT_TRUE(wait_card(FAIL_RESET, true));
            io_double::state().reset_fails = false;
            const int resets = io_double::state().counts.resets;
            tav_delay_ms(5000);
            EXPECT_EQ(io_double::state().counts.resets, resets) << "a failed card was reset again";
            EXPECT_FALSE(card_test_flag(sd_record(), CARD_READY));

            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemHibernate, PowerActionShutdownOff), STATUS_SUCCESS);
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
            EXPECT_TRUE(wait_card(CARD_READY, true));
            settle();
            ASSERT_NE(disk(), nullptr);
            EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
        },
        MAC_ON, false);
}

} // namespace
