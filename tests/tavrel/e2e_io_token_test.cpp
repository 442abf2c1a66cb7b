// The I/O token on a started reader: the io thread takes a request only together with the
// token and only while requests may run (no resume pending); whoever holds the token is
// the only one running requests.
#include "e2e_io_fixture.h"

namespace {

class E2eIoToken : public io_test::IoReaderTest {
protected:
    // Reads 8 blocks on a thread of its own; the result lands in `r`.
    PKTHREAD start_read(ntsim_test::SrbResult* r)
    {
        return start("reader", [this, r] {
            std::vector<UCHAR> back;
            *r = read(0, 8, &back);
        });
    }
};

// While the token is held the request waits in IoQueue and never reaches the card; once
// it is given back the request runs.
TEST_F(E2eIoToken, HeldTokenKeepsRequestsQueued)
{
    run_with_card([&] {
        const int transfers = io_double::state().counts.transfers;
        tav_lock_device(ext());
        ntsim_test::SrbResult r;
        PKTHREAD reader = start_read(&r);
        ASSERT_TRUE(wait_queued(1));
        tav_delay_ms(1000);
        EXPECT_EQ(io_queued(), 1u);
        EXPECT_EQ(io_double::state().counts.transfers, transfers);
        tav_unlock_device(ext());
        join(reader);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(io_double::state().counts.transfers, transfers + 1);
        EXPECT_EQ(io_queued(), 0u);
    });
}

// While a resume is not finished, requests wait even though the token is free: the io
// thread's wait takes the token only together with a request and the resume's end.
TEST_F(E2eIoToken, PendingResumeKeepsRequestsQueuedAndTheTokenFree)
{
    run_with_card([&] {
        KeClearEvent(&ext()->EventRstDoneAfterSuspend);
        ntsim_test::SrbResult r;
        PKTHREAD reader = start_read(&r);
        ASSERT_TRUE(wait_queued(1));
        tav_delay_ms(1000);
        EXPECT_EQ(io_queued(), 1u);
        LARGE_INTEGER soon;
        soon.QuadPart = -500 * 10000LL; // a polling pass may hold it for a moment
        EXPECT_EQ(KeWaitForSingleObject(&ext()->NotHoldIoEvent, Executive, KernelMode, FALSE, &soon), STATUS_SUCCESS);
        EXPECT_EQ(io_queued(), 1u);
        tav_unlock_device(ext());
        KeSetEvent(&ext()->EventRstDoneAfterSuspend, IO_NO_INCREMENT, FALSE);
        join(reader);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    });
}

} // namespace
