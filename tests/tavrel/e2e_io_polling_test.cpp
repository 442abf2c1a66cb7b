// The polling thread on a started reader with `PollingHoldEnable`: once the chip has gone
// into its selective-suspend run state the thread parks with the I/O token given back, and
// a card interrupt wakes it (service routine, DPC, work item) so that the card is reset.
#include "e2e_io_fixture.h"

#include "tavrel/core/cr.h"

namespace {

class E2eIoPolling : public io_test::IoReaderTest {
protected:
    bool wait_parked(bool parked, ULONG timeout_ms)
    {
        for (ULONG waited = 0; (ext()->Io.PollingHeld != 0) != parked; waited += 100) {
            if (waited >= timeout_ms)
                return false;
            tav_delay_ms(100);
        }
        return true;
    }
};

TEST_F(E2eIoPolling, ParkedThreadIsWokenByACardInterrupt)
{
    run_with_card(
        [&] {
            ASSERT_TRUE(wait_parked(true, 120000));
            EXPECT_EQ(ext()->cr->tavx_stat, TAVX_STAT_SS);
            // Parked with the token given back: requests still run.
            EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
            insert_card();
            EXPECT_TRUE(wait_parked(false, 2000));
            EXPECT_TRUE(wait_card(CARD_READY, true));
            EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
        },
        "\"PollingHoldEnable\"=dword:00000001\n", false);
}

} // namespace
