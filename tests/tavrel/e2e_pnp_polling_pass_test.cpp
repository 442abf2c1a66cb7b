// The Plug and Play requests that must not overtake a polling pass (stop, removal, surprise
// removal, relations queries) wait for the pass that is running when they arrive, not only
// for the first pass since the start.
#include "e2e_io_fixture.h"

#include "pnp_request.h"

namespace {

class E2ePnpPollingPass : public io_test::IoReaderTest {};

NTSTATUS wait_ms(KEVENT* event, LONGLONG ms)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -ms * 10000;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout);
}

TEST_F(E2ePnpPollingPass, RelationsQueryWaitsForThePassThatIsRunning)
{
    run_with_card(
        [&] {
            KEVENT in_reset, release;
            KeInitializeEvent(&in_reset, NotificationEvent, FALSE);
            KeInitializeEvent(&release, NotificationEvent, FALSE);
            // The pass that resets the inserted card stays inside the reset until released.
            io_double::state().on_reset = [&] {
                KeSetEvent(&in_reset, IO_NO_INCREMENT, FALSE);
                KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
            };
            ASSERT_GE(ext()->PollingRoundCount, 2); // earlier passes have ended
            insert_card();
            ASSERT_EQ(wait_ms(&in_reset, 5000), STATUS_SUCCESS);

            volatile bool answered = false;
            PKTHREAD query = start("relations", [&] {
                pnp_test::query_relations(ext()->Self, RemovalRelations);
                answered = true;
            });
            tav_delay_ms(2000);
            EXPECT_FALSE(answered) << "the query overtook the running polling pass";
            KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
            join(query);
            EXPECT_TRUE(answered);
            EXPECT_TRUE(wait_card(CARD_READY, true));
        },
        "", false);
}

} // namespace
