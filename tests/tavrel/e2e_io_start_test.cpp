// The reader started by the PnP manager on the simulated machine, and taken down again by
// stop, surprise removal and removal: the child disk appears above the started reader,
// requests reach the core through the io thread, and each way down leaves no pool,
// thread, interrupt or map register behind (the verifier checks at the end of the run).
#include "reader_fixture.h"

#include "tavrel/core/scsi_layer.h"

namespace {

using reader_test::ReaderSetup;
using reader_test::ReaderTest;

class E2eIoStart : public ReaderTest {};

// Without a card the child disk is there and answers TEST UNIT READY with "medium not
// present" sense through the whole road (internal-device-control queue, io thread, core).
TEST_F(E2eIoStart, EmptySlotAnswersNoMedium)
{
    ReaderSetup setup;
    setup.card_inserted = false;
    run_reader(setup, [&] {
        ASSERT_NE(disk(), nullptr);
        const ntsim_test::SrbResult r = test_unit_ready();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
        ASSERT_GE(r.sense.size(), 13u);
        EXPECT_EQ(r.sense[2] & 0x0F, 0x02);
        EXPECT_EQ(r.sense[12], 0x3A);
    });
}

} // namespace
