// Removals that a handle on the disk keeps waiting. Surprise removal of the
// reader: the driver only notes the state, so the requests that still come
// (queued or sent after it) end with an error instead of waiting for threads
// that are gone, and the removal that follows the last close cleans up. A card
// taken out and put back in RT mode while its child still waits for its
// removal: the child is kept for the new card, never deleted under the disk.
#include <string>

#include <support/user_caller.h>

#include "pq_power_fixture.h"

namespace {

class PqSurpriseRemoval : public pq_test::PqPowerTest {
protected:
    static std::u16string drive_name(ntsim_test::StandInDisk* d)
    {
        return u"\\??\\PhysicalDrive" + std::u16string(1, char16_t(u'0' + d->number()));
    }
};

TEST_F(PqSurpriseRemoval, RequestsAfterItFailAndTheRemovalFollowsTheLastClose)
{
    plug(hwsim::pq::kPq20);
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ntsim_test::StandInDisk* d = start_disk();
        ASSERT_NE(d, nullptr);
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(drive_name(d)), STATUS_SUCCESS);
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

TEST_F(PqSurpriseRemoval, CardBackInWhileItsChildAwaitsRemovalKeepsTheChild)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* first = make_card("sdhc");
    hwsim::cards::SdCard* second = make_card("sdxc");
    reader->insert_sd(first);
    run([&] {
        ntsim_test::StandInDisk* d = start_disk({{u"uExtRtMode", 1}});
        ASSERT_NE(d, nullptr);
        PDEVICE_OBJECT child = children()[0];
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(drive_name(d)), STATUS_SUCCESS);

        reader->remove_sd();
        EXPECT_TRUE(wait_for([&] { return ntsim::pnp::state(child) == ntsim::pnp::DeviceState::SurpriseRemoved; }))
                << "held by the handle";
        reader->insert_sd(second);
        EXPECT_TRUE(wait_for([&] { return pdx()->media_card.card_type == CARD_TYPE_SDXC; }));
        ntsim::pnp::wait_idle();
        EXPECT_EQ(pdx()->aPdo[0], child) << "the child the PnP manager holds is kept";

        app.close();
        ntsim::pnp::wait_idle();
        stop_disk();
    });
}

} // namespace
