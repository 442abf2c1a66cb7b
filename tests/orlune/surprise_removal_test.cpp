// Surprise removal of the reader while a handle on its disk keeps the removal
// waiting: the driver only notes the state, so the requests that still come
// (queued or sent after it) end with an error instead of waiting for threads
// that are gone, and the removal that follows the last close cleans up.
#include <string>

#include <support/user_caller.h>

#include "pq_sd_fixture.h"

namespace {

class PqSurpriseRemoval : public pq_test::PqSdTest {};

TEST_F(PqSurpriseRemoval, RequestsAfterItFailAndTheRemovalFollowsTheLastClose)
{
    plug(hwsim::pq::kPq20);
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ntsim_test::StandInDisk* d = start_disk();
        ASSERT_NE(d, nullptr);
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(u"\\??\\PhysicalDrive" + std::u16string(1, char16_t(u'0' + d->number()))),
                  STATUS_SUCCESS);
        std::vector<UCHAR> data;
        ASSERT_EQ(d->read(0, 8, 512, &data).status, STATUS_SUCCESS);

        ntsim::pnp::surprise_remove(pdo());
        ASSERT_NE(pdx(), nullptr) << "the open handle holds the removal back";
        EXPECT_EQ(pdx()->DevicePnPState, ULONG(SurpriseRemovePending));

        const ntsim_test::SrbResult read = d->read(0, 8, 512, &data);
        EXPECT_EQ(read.status, STATUS_DEVICE_REMOVED);
        EXPECT_EQ(read.srb_status, SRB_STATUS_ERROR);
        EXPECT_EQ(test_unit_ready(d).status, STATUS_DEVICE_REMOVED);

        app.close();
        ntsim::pnp::wait_idle();
        EXPECT_EQ(pdx(), nullptr) << "the removal after the last close";
        EXPECT_EQ(kernel.system_threads(), 0u);
        stop_disk();
    });
}

} // namespace
