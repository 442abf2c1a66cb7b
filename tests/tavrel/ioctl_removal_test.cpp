// Device control after the reader went away: requests through a child's handle that
// outlives the removal complete with an error (the child's object stays while the handle
// does; the reader's extension does not), and a child request waiting for the I/O token
// while the reader is surprise-removed gives up instead of holding the removal up for ever.
#include <gtest/gtest.h>

#include <cstring>

#include "ioctl_fixture.h"
#include "tavrel/frame/kernel_helpers.h"

namespace {

using ioctl_test::dword;
using ioctl_test::kAdmin;
using ntsim_test::UserBuffer;
using ntsim_test::UserCaller;

std::vector<UCHAR> property_query()
{
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; // StorageDeviceProperty, PropertyStandardQuery
}

// SECURITY PROTOCOL IN without data, in the native header: a child runs it at once.
std::vector<UCHAR> security_protocol_in()
{
    std::vector<UCHAR> request(sizeof(SCSI_PASS_THROUGH), 0);
    SCSI_PASS_THROUGH h = {};
    h.Length = sizeof(h);
    h.CdbLength = 12;
    h.DataIn = SCSI_IOCTL_DATA_IN;
    h.TimeOutValue = 10;
    h.Cdb[0] = 0xA2;
    std::memcpy(request.data(), &h, sizeof h);
    return request;
}

struct Removal {
    const char* what;
    bool surprise;
};

class IoctlRemoval : public ioctl_test::ReaderIoctl, public ::testing::WithParamInterface<Removal> {};

INSTANTIATE_TEST_SUITE_P(Kinds, IoctlRemoval,
                         ::testing::Values(Removal{"surprise", true}, Removal{"orderly", false}),
                         [](const ::testing::TestParamInfo<Removal>& info) { return std::string(info.param.what); });

TEST_P(IoctlRemoval, HandlesThatOutliveTheReaderGetErrors)
{
    run([&] {
        start(dword("MAC", 0));
        UserCaller disk(kAdmin);
        ASSERT_EQ(disk.open(name_of(child())), STATUS_SUCCESS);
        if (GetParam().surprise) {
            ntsim::pnp::surprise_remove(pdo());
        } else {
            ASSERT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
        }

        ULONG_PTR information;
        for (ULONG code : {ULONG(IOCTL_STORAGE_QUERY_PROPERTY), ULONG(IOCTL_SCSI_PASS_THROUGH)}) {
            const std::vector<UCHAR> input = code == IOCTL_SCSI_PASS_THROUGH ? security_protocol_in() : property_query();
            UserBuffer in(input.size()), out(64);
            in.fill(input);
            EXPECT_FALSE(NT_SUCCESS(disk.ioctl(code, in, out, &information))) << std::hex << code;
            EXPECT_EQ(information, 0u);
        }
        // Orderly: cleanup and close reach the deleted child, which has no parent now.
        // Surprise: the removal waited for this close.
        disk.close();
        finish();
    });
}

class IoctlRemovalWait : public ioctl_test::ReaderIoctl {};

// The child's request waits for the token the test holds; the surprise removal that comes
// meanwhile ends its wait with an error. As on Windows, the child and the reader get
// REMOVE_DEVICE only once the handle is closed: until then both stay surprise-removed.
TEST_F(IoctlRemovalWait, ChildRequestWaitingForTheTokenYieldsToSurpriseRemoval)
{
    run([&] {
        start(dword("MAC", 0));
        PDEVICE_OBJECT disk_pdo = child();
        UserCaller disk(kAdmin);
        ASSERT_EQ(disk.open(name_of(disk_pdo)), STATUS_SUCCESS);
        tav_lock_device(ext());
        NTSTATUS status = STATUS_PENDING;
        UserBuffer in(sizeof(SCSI_PASS_THROUGH)), out(sizeof(SCSI_PASS_THROUGH));
        in.fill(security_protocol_in());
        PKTHREAD caller = kernel.start_thread("caller", [&] {
            ULONG_PTR information;
            status = disk.ioctl(IOCTL_SCSI_PASS_THROUGH, in, out, &information);
        });
        EXPECT_FALSE(wait_until([&] { return status != STATUS_PENDING; })); // it waits for the token
        PKTHREAD hardware = kernel.start_thread("hardware", [&] { ntsim::pnp::surprise_remove(pdo()); });
        KeWaitForSingleObject(caller, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(hardware, Executive, KernelMode, FALSE, nullptr);
        EXPECT_FALSE(NT_SUCCESS(status));
        ntsim::pnp::wait_idle();
        EXPECT_EQ(ntsim::pnp::state(disk_pdo), ntsim::pnp::DeviceState::SurpriseRemoved);
        EXPECT_EQ(ntsim::pnp::state(pdo()), ntsim::pnp::DeviceState::SurpriseRemoved);
        EXPECT_NE(fdo(), nullptr);
        disk.close();
        ntsim::pnp::wait_idle();
        EXPECT_EQ(ntsim::pnp::state(pdo()), ntsim::pnp::DeviceState::Removed);
        EXPECT_EQ(fdo(), nullptr);
        finish();
    });
}

} // namespace
