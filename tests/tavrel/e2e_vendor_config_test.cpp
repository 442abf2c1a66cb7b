// The reader's configuration bytes as an administrator's tool reads them through the child
// disk: through the operating system's configuration access (byte 3 bit 3) and through the
// chip's window, both the function's own bytes; a write through the system's access stays
// refused, and a caller without the right gets neither.
#include "e2e_sd_relay_fixture.h"

namespace e2e_sd {
namespace {

using namespace relay;

constexpr UCHAR THROUGH_SYSTEM = 0x08;

Bytes cfg_cdb(UCHAR app, UCHAR path, USHORT addr, USHORT count)
{
    return {0xF0, 0x10, app, path, UCHAR(addr >> 8), UCHAR(addr), UCHAR(count >> 8), UCHAR(count), 0, 0, 0, 0};
}

TEST_F(E2eSdRelay, ConfigurationBytesReadThroughTheSystemOrTheWindow)
{
    reader_test::ReaderSetup setup;
    run_sd(setup, [&] {
        ntsim_test::UserCaller admin(ntsim::io::UserProcess{false, true});
        ASSERT_EQ(admin.open(disk()->link()), STATUS_SUCCESS);
        struct Range {
            USHORT addr, count;
        };
        for (Range r : {Range{0x00, 0x40}, Range{0x03, 5}, Range{0x0FFF, 1}}) {
            Bytes expected;
            for (USHORT a = r.addr; a < r.addr + r.count; a++)
                expected.push_back(UCHAR(function().peek_config(a, 1)));
            for (UCHAR path : {THROUGH_SYSTEM, UCHAR(0)}) {
                Spt got = pass_through(admin, cfg_cdb(0x1E, path, r.addr, r.count), SCSI_IOCTL_DATA_IN, r.count);
                ASSERT_TRUE(got.good()) << int(path) << " at " << r.addr << ": key " << int(got.key());
                EXPECT_EQ(got.data, expected) << int(path) << " at " << r.addr;
            }
        }
        // Past the configuration space, either path: refused.
        for (UCHAR path : {THROUGH_SYSTEM, UCHAR(0)})
            EXPECT_EQ(pass_through(admin, cfg_cdb(0x1E, path, 0x0FFE, 4), SCSI_IOCTL_DATA_IN, 4).key(), 5);

        // The system path's write is refused and changes nothing.
        const uint32_t command = function().peek_config(0x04, 2);
        Spt w = pass_through(admin, cfg_cdb(0x0E, THROUGH_SYSTEM, 0x04, 2), SCSI_IOCTL_DATA_OUT, 2, {0, 0});
        EXPECT_EQ(w.key(), 5);
        EXPECT_EQ(function().peek_config(0x04, 2), command);

        // A caller without the right reads nothing.
        ntsim_test::UserCaller user;
        ASSERT_EQ(user.open(disk()->link()), STATUS_SUCCESS);
        Spt refused = pass_through(user, cfg_cdb(0x1E, THROUGH_SYSTEM, 0, 4), SCSI_IOCTL_DATA_IN, 4);
        EXPECT_EQ(refused.key(), 5);
        EXPECT_EQ(refused.data, Bytes(refused.data.size(), 0));
    });
}

} // namespace
} // namespace e2e_sd
