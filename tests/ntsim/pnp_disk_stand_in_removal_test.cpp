// The stand-in disk's removal while a request is in flight: REMOVE_DEVICE releases the
// claim and goes down to the child, then waits until the request completes before it
// returns; a request that comes meanwhile or after (from the test's own hold on the disk,
// or from a user's handle opened before) fails with STATUS_DEVICE_DOES_NOT_EXIST without
// reaching the child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <ntsim/pnp_manager.h>

#include "disk_stand_in_fixture.h"
#include "support/user_caller.h"

namespace {

using ntsim_test::SrbResult;
using ntsim_test::StandInDisk;

bool child_removed()
{
    const std::vector<std::string>& log = child_bus::removal_log();
    return std::find(log.begin(), log.end(), "child0 remove") != log.end();
}

class DiskStandInRemoval : public DiskStandInTest {};

TEST_F(DiskStandInRemoval, WaitsForARequestInFlightAndFailsThoseThatComeAfter)
{
    with_disk([&](StandInDisk& d) {
        ntsim_test::UserCaller app({.administrator = true});
        ASSERT_EQ(app.open(d.link()), STATUS_SUCCESS);
        PDEVICE_OBJECT child = d.lower();
        // A TEST UNIT READY the child holds, then the child's removal.
        child_bus::slot(0).hold_tur = true;
        SrbResult held;
        PKTHREAD caller = kernel.start_thread("caller", [&] {
            held = d.execute({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
        });
        delay_ms(10);
        NTSTATUS removed = STATUS_PENDING;
        PKTHREAD remover = kernel.start_thread("remover", [&] { removed = ntsim::pnp::remove(child); });
        delay_ms(200);
        // The claim went and the child heard of the removal, but the removal waits.
        EXPECT_EQ(removed, STATUS_PENDING) << "the removal did not wait for the request in flight";
        EXPECT_TRUE(child_removed());
        EXPECT_FALSE(child_bus::slot(0).claimed);
        EXPECT_EQ(held.status, STATUS_PENDING);
        EXPECT_EQ(ntsim_test::DiskClass::above(child), &d) << "the disk's device went before its request ended";
        std::vector<UCHAR> data;
        EXPECT_EQ(d.read(0, 1, child_bus::kBlockSize, &data).status, STATUS_DEVICE_DOES_NOT_EXIST);

        child_bus::release_tur(0);
        KeWaitForSingleObject(caller, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(remover, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(held.status, STATUS_SUCCESS);
        EXPECT_EQ(held.srb_status & 0x3F, SRB_STATUS_SUCCESS);
        EXPECT_EQ(removed, STATUS_SUCCESS);
        EXPECT_EQ(ntsim_test::DiskClass::above(child), nullptr);

        // After the removal: the test's hold on the disk and the user's handle.
        const size_t pieces = child_bus::slot(0).pieces.size();
        EXPECT_EQ(d.read(0, 1, child_bus::kBlockSize, &data).status, STATUS_DEVICE_DOES_NOT_EXIST);
        EXPECT_EQ(d.execute({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0).status,
                  STATUS_DEVICE_DOES_NOT_EXIST);
        EXPECT_EQ(d.function(SRB_FUNCTION_CLAIM_DEVICE).status, STATUS_DEVICE_DOES_NOT_EXIST);
        EXPECT_EQ(d.device_control(IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, nullptr, 0), STATUS_DEVICE_DOES_NOT_EXIST);
        EXPECT_FALSE(child_bus::slot(0).claimed);
        EXPECT_EQ(child_bus::slot(0).pieces.size(), pieces);
        ntsim_test::UserBuffer buffer(sizeof(SCSI_PASS_THROUGH) + 64);
        std::memset(buffer.data(), 0, sizeof(SCSI_PASS_THROUGH) + 64);
        auto* spt = static_cast<SCSI_PASS_THROUGH*>(static_cast<void*>(buffer.data()));
        spt->Length = sizeof(SCSI_PASS_THROUGH);
        spt->CdbLength = 6;
        EXPECT_EQ(app.ioctl(IOCTL_SCSI_PASS_THROUGH, buffer, buffer), STATUS_DEVICE_DOES_NOT_EXIST);
        app.close();
    });
}

} // namespace
