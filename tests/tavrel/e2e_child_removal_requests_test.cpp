// The child disk removed, or surprise-removed, while its requests wait in the reader's
// queues (here behind the I/O token the test holds): they fail with STATUS_DELETE_PENDING
// no later than the child's own removal, so the disk class driver's removal, which waits
// for every request it sent, ends while the reader stays. A request that reaches the child
// after its surprise removal is refused without being queued: an SRB, or a user's
// pass-through or SFFDISK command on a handle opened before.
#include "e2e_io_fixture.h"
#include "e2e_sd_pass_through.h"
#include "support/scsi_pass_through.h"
#include "support/user_caller.h"
#include "tavrel/frame/kernel_helpers.h"

namespace {

template <typename Param>
class ChildTest : public io_test::IoReaderTest, public ::testing::WithParamInterface<Param> {
protected:
    // The disk above the child, opened by `app` as a user's tool opens it (the handle
    // keeps a surprise-removed child's REMOVE back until it closes); nullptr when it fails.
    ntsim_test::StandInDisk* open_disk(ntsim_test::UserCaller& app)
    {
        ntsim_test::StandInDisk* d = disk();
        EXPECT_NE(d, nullptr);
        if (d == nullptr || app.open(d->link()) != STATUS_SUCCESS)
            return nullptr;
        return d;
    }
};

using E2eChildRemovalRequests = ChildTest<bool>;

INSTANTIATE_TEST_SUITE_P(Ways, E2eChildRemovalRequests, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "surprise_removal" : "removal"); });

TEST_P(E2eChildRemovalRequests, WaitingRequestsEndWithTheChild)
{
    const bool surprise = GetParam();
    run_with_card([&] {
        fdx* f = ext();
        ntsim_test::UserCaller app({.administrator = true});
        ntsim_test::StandInDisk* d = open_disk(app);
        ASSERT_NE(d, nullptr);
        PDEVICE_OBJECT child = d->lower();
        tav_lock_device(f);
        std::vector<NTSTATUS> status(2, STATUS_PENDING);
        const std::vector<PKTHREAD> readers = start_reads(&status);
        ASSERT_TRUE(wait_queued(2));
        NTSTATUS removed = STATUS_PENDING;
        PKTHREAD remover = start("remover", [&] {
            if (surprise)
                ntsim::pnp::surprise_remove(child);
            else
                removed = ntsim::pnp::remove(child);
        });
        for (PKTHREAD t : readers)
            join(t);
        join(remover);
        for (NTSTATUS s : status)
            EXPECT_EQ(s, STATUS_DELETE_PENDING);
        EXPECT_EQ(io_queued(), 0u);
        if (surprise) {
            // The disk still passes requests down; the child refuses them at once.
            std::vector<UCHAR> back;
            EXPECT_EQ(d->read(0, 8, 512, &back).status, STATUS_DELETE_PENDING);
            EXPECT_EQ(io_queued(), 0u);
        } else {
            EXPECT_EQ(removed, STATUS_SUCCESS);
        }
        app.close();
        tav_unlock_device(f);
    });
}

// The device-control requests a user's tool sends to the child disk, each on its own
// road into the reader's queue.
enum class Control { pass_through, pass_through_direct, sffdisk };
const char* control_name(Control c)
{
    static const char* const names[] = {"pass_through", "pass_through_direct", "sffdisk"};
    return names[int(c)];
}

using E2eGoneChildControl = ChildTest<Control>;

INSTANTIATE_TEST_SUITE_P(Codes, E2eGoneChildControl,
                         ::testing::Values(Control::pass_through, Control::pass_through_direct, Control::sffdisk),
                         [](const auto& info) { return std::string(control_name(info.param)); });

// Queued behind the I/O token the test holds, such a request would wait there after the
// child went (the disk class driver's removal waiting for it, the reader's removal to
// come only after the child's): it fails at once instead.
TEST_P(E2eGoneChildControl, RefusedWithoutBeingQueued)
{
    run_with_card([&] {
        fdx* f = ext();
        ntsim_test::UserCaller app({.administrator = true});
        ntsim_test::StandInDisk* d = open_disk(app);
        ASSERT_NE(d, nullptr);
        ntsim::pnp::surprise_remove(d->lower());
        tav_lock_device(f);
        NTSTATUS status = STATUS_PENDING;
        PKTHREAD sender = start("control", [&] {
            const std::vector<UCHAR> read10 = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0};
            switch (GetParam()) {
            case Control::sffdisk: status = e2e_sd::sffdisk_command(app, 13, 64).status; break;
            default:
                status = ntsim_test::pass_through(app, read10, SCSI_IOCTL_DATA_IN, 512, {},
                                                  GetParam() == Control::pass_through_direct)
                             .status;
            }
        });
        tav_delay_ms(500);
        EXPECT_EQ(status, STATUS_DELETE_PENDING);
        EXPECT_EQ(io_queued(), 0u);
        tav_unlock_device(f);
        join(sender);
        app.close();
    });
}

} // namespace
