// A child the PnP manager removed while its card stayed in the slot (a device
// test disables and enables the disk this way): asked for its IDs again, it
// comes back to life, starts again and serves the card; later bus relations
// keep reporting it.
#include <orlune/frame/pdx.h>

#include "pq_sd_fixture.h"

namespace {

using ntsim::pnp::DeviceState;

class PqChildRevival : public pq_test::PqSdTest {};

TEST_F(PqChildRevival, RemovedChildAskedForItsIdsComesBack)
{
    hwsim::cards::SdCard* card = make_card("sdhc");
    with_disk(
            hwsim::pq::kPq20, card,
            [&](ntsim_test::StandInDisk*) {
                ASSERT_EQ(children().size(), 1u);
                const PDEVICE_OBJECT child = children()[0];
                ASSERT_EQ(ntsim::pnp::remove(child), STATUS_SUCCESS);
                EXPECT_EQ(ntsim::pnp::state(child), DeviceState::Removed);
                EXPECT_EQ(pdx()->media_card.sys_remove, 1) << "removed by the user's query";

                ASSERT_EQ(ntsim::pnp::start(child), STATUS_SUCCESS) << "revived by the ID query";
                EXPECT_EQ(ntsim::pnp::state(child), DeviceState::Started);
                EXPECT_EQ(pdx()->media_card.sys_remove, 0);
                EXPECT_EQ(pdx()->bIsDtmTest, 0) << "the start ends the revival";
                ntsim_test::StandInDisk* disk = ntsim_test::DiskClass::above(child);
                ASSERT_NE(disk, nullptr);
                test_unit_ready(disk);
                const std::vector<UCHAR> data = pattern(8, 6);
                ASSERT_EQ(disk->write(40, data, 512).status, STATUS_SUCCESS);
                EXPECT_EQ(stored(card, 40, 8), data);

                IoInvalidateDeviceRelations(pdx()->PciPdo, BusRelations);
                ntsim::pnp::wait_idle();
                ASSERT_EQ(children().size(), 1u);
                EXPECT_EQ(children()[0], child) << "still reported, the same device";
                EXPECT_EQ(ntsim::pnp::state(child), DeviceState::Started);
            },
            {{u"uExtRtMode", 1}});
}

} // namespace
