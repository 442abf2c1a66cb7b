// The reader's worker threads (SCSI, card initialisation, LED and the two of
// runtime D3) run from START and are gone after stop, surprise removal,
// removal and a failed start; the LED thread leaves the LED off as it ends.
#include <functional>
#include <string>

#include <hwsim/pq/led.h>
#include <ntsim/io_failures.h>

#include "pq_reader_fixture.h"

namespace {

using ntsim::pnp::DeviceState;
using pq_test::Variant;

constexpr size_t kWorkerThreads = 5;

class PqWorkerThreads : public pq_test::PqReaderTest {};

struct EndCase {
    const char* name;
    std::function<void(PDEVICE_OBJECT)> end;
};

TEST_F(PqWorkerThreads, RunFromStartUntilStopSurpriseRemovalOrRemoval)
{
    const EndCase cases[] = {
        {"stop", [](PDEVICE_OBJECT pdo) { EXPECT_EQ(ntsim::pnp::stop(pdo), STATUS_SUCCESS); }},
        {"surprise removal", [](PDEVICE_OBJECT pdo) { ntsim::pnp::surprise_remove(pdo); }},
        {"removal", [](PDEVICE_OBJECT pdo) { EXPECT_EQ(ntsim::pnp::remove(pdo), STATUS_SUCCESS); }},
    };
    plug(hwsim::pq::kPq20);
    run([&] {
        for (const EndCase& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(kernel.system_threads(), 0u);
            ASSERT_EQ(load_and_start(), DeviceState::Started);
            EXPECT_EQ(kernel.system_threads(), kWorkerThreads);
            c.end(pdo());
            EXPECT_EQ(kernel.system_threads(), 0u);
            finish();
        }
    });
}

// A stop and a start again give a fresh set of threads.
TEST_F(PqWorkerThreads, StartAfterStopStartsThemAgain)
{
    plug(hwsim::pq::kPq50C8);
    run([&] {
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        ASSERT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        ASSERT_EQ(kernel.system_threads(), 0u);
        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(kernel.system_threads(), kWorkerThreads);
        finish();
        EXPECT_EQ(kernel.system_threads(), 0u);
    });
}

// A start that fails after the threads began (an unknown chip with the
// device-id check on) leaves them to the removal that follows.
TEST_F(PqWorkerThreads, FailedStartLeavesNone)
{
    plug(Variant{0x33, 0x01});
    run([&] {
        EXPECT_EQ(load_and_start(), DeviceState::StartFailed);
        EXPECT_EQ(kernel.system_threads(), 0u);
        finish();
    });
}

// A thread that cannot be created fails the start; the removal that follows
// ends the ones already running, whichever of the five failed.
TEST_F(PqWorkerThreads, ThreadCreationFailureFailsTheStartAndLeavesNone)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        for (unsigned n = 1; n <= kWorkerThreads; ++n) {
            SCOPED_TRACE(n);
            ntsim::io::fail_nth(ntsim::io::Allocation::Thread, n);
            EXPECT_EQ(load_and_start(), DeviceState::StartFailed);
            ntsim::io::stop_failing();
            EXPECT_EQ(kernel.system_threads(), 0u);
            EXPECT_EQ(driver_pool_blocks(), 0u);
            finish();
        }
    });
}

// The start sets the LED to the no-card state of uExtLedNoCard; the LED
// thread turns it off as it ends, and a new start turns it on again.
TEST_F(PqWorkerThreads, LedFollowsStartAndTheThreadsEnd)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        ASSERT_EQ(load_and_start({{u"uExtLedNoCard", 1}}), DeviceState::Started);
        EXPECT_EQ(reader->led(), hwsim::pq::Led::on);
        ASSERT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(reader->led(), hwsim::pq::Led::off);
        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(reader->led(), hwsim::pq::Led::on);
        finish();
    });
}

} // namespace
