// A card-status pass caught by the reader going down: the pass waits for the I/O token,
// held by the test as a long request would hold it, when the reader is stopped,
// surprise-removed or removed. The PnP manager's request ends with the token still held:
// the clean-up shuts the pass out, waits for it to give up and only then frees the core
// and the children, so nothing is freed under the pass (AddressSanitizer) and nothing
// hangs (the simulator reports a deadlock). After a stop the reader starts again and its
// passes run.
#include "e2e_io_fixture.h"

#include "tavrel/io/card_status.h"
#include "tavrel/io/card_status_gate.h"

namespace {

enum class GoingDown { stop, surprise_removal, removal };

struct ShutCase {
    PCSTR name;
    GoingDown how;
};

const ShutCase shut_cases[] = {
    {"stop", GoingDown::stop},
    {"surprise removal", GoingDown::surprise_removal},
    {"removal", GoingDown::removal},
};

class E2eIoCardStatusShut : public io_test::IoReaderTest, public ::testing::WithParamInterface<ShutCase> {
protected:
    static LONG passes_running(fdx* f) { return f->Io.CardStatusGate & ~TAV_CARD_STATUS_SHUT; }
    // Waits (virtual time) until a pass is inside the gate.
    static bool wait_running(fdx* f)
    {
        for (ULONG waited = 0; passes_running(f) == 0; waited += 10) {
            if (waited >= 2000)
                return false;
            tav_delay_ms(10);
        }
        return true;
    }
    void go_down(GoingDown how)
    {
        switch (how) {
        case GoingDown::stop:
            EXPECT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
            break;
        case GoingDown::surprise_removal:
            ntsim::pnp::surprise_remove(pdo());
            break;
        case GoingDown::removal:
            EXPECT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
            break;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Cases, E2eIoCardStatusShut, ::testing::ValuesIn(shut_cases),
                         [](const auto& info) { return reader_test::case_name(info.param.name); });

TEST_P(E2eIoCardStatusShut, CleanUpWaitsForTheRunningPassAndNothingHangs)
{
    // With `mac` and identity checks, an exchanged card makes the pass change a child and
    // ask the PnP manager to enumerate again.
    const std::string parameters = "\"MAC\"=dword:00000001\n\"diffSTCAfterSuspend\"=dword:00000001\n";
    run_with_card(
        [&] {
            ntsim::pnp::wait_idle();
            ASSERT_NE(disk(), nullptr);
            fdx* f = ext();
            tav_lock_device(f);
            static_cast<sd_card*>(sd_record()->extra)->raw_cid[9] ^= 0xFF; // another card
            int result = -1;
            PKTHREAD pass = start("card status pass", [&] { result = tav_update_carddetect_status(f); });
            ASSERT_TRUE(wait_running(f));
            go_down(GetParam().how);
            join(pass);
            EXPECT_EQ(result, 0);
            if (GetParam().how != GoingDown::stop)
                return; // the function device is gone
            // Shut: the pass ended before the core went, and no new one starts.
            EXPECT_EQ(f->Io.CardStatusGate, TAV_CARD_STATUS_SHUT);
            EXPECT_EQ(f->cr, nullptr);
            tav_unlock_device(f);
            EXPECT_EQ(tav_update_carddetect_status(f), 0);
            EXPECT_EQ(f->Io.CardStatusGate, TAV_CARD_STATUS_SHUT);

            ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
            ntsim::pnp::wait_idle();
            EXPECT_EQ(f->Io.CardStatusGate, 0);
            io_double::install(f, &stub);
            ASSERT_TRUE(wait_card(CARD_READY, true));
            ntsim::pnp::wait_idle();
            ASSERT_TRUE(wait_ready());
            EXPECT_EQ(f->Io.CardStatusGate, 0);
        },
        parameters);
}

} // namespace
