// The child disk removed, or surprise-removed, while its requests wait in the reader's
// queues (here behind the I/O token the test holds): they fail with STATUS_DELETE_PENDING
// no later than the child's own removal, so the disk class driver's removal, which waits
// for every request it sent, ends while the reader stays. A request that reaches the child
// after its surprise removal is refused without being queued.
#include "e2e_io_fixture.h"
#include "support/user_caller.h"
#include "tavrel/frame/kernel_helpers.h"

namespace {

class E2eChildRemovalRequests : public io_test::IoReaderTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Ways, E2eChildRemovalRequests, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "surprise_removal" : "removal"); });

TEST_P(E2eChildRemovalRequests, WaitingRequestsEndWithTheChild)
{
    const bool surprise = GetParam();
    run_with_card([&] {
        fdx* f = ext();
        ntsim_test::StandInDisk* d = disk();
        ASSERT_NE(d, nullptr);
        PDEVICE_OBJECT child = d->lower();
        // A handle keeps the surprise-removed child's REMOVE back until it closes.
        ntsim_test::UserCaller app({.administrator = true});
        ASSERT_EQ(app.open(d->link()), STATUS_SUCCESS);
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

} // namespace
