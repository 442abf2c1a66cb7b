// The stop keeps the I/O token exclusive: while a request holds it (the test stands in
// for one), the stop waits and no stopping thread takes it as well; once it is given
// back the threads end one by one and the stop completes.
#include "e2e_io_fixture.h"

#include <ntsim/pnp_manager.h>

namespace {

class E2eIoStopToken : public io_test::IoReaderTest {};

TEST_F(E2eIoStopToken, StopWaitsForTheHolderOfTheToken)
{
    run_with_card([&] {
        fdx* f = ext();
        tav_lock_device(f);
        bool stopped = false;
        PKTHREAD stopper = start("stop", [&] {
            EXPECT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
            stopped = true;
        });
        tav_delay_ms(1000);
        EXPECT_FALSE(stopped);
        EXPECT_NE(f->Io.PollingThread, nullptr) << "the polling thread did not get the token it holds";
        EXPECT_NE(f->Io.IoThread, nullptr);
        tav_unlock_device(f);
        join(stopper);
        EXPECT_TRUE(stopped);
        EXPECT_EQ(f->Io.IoThread, nullptr);
        EXPECT_EQ(f->Io.PollingThread, nullptr);
        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
    });
}

} // namespace
