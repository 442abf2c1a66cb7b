// Power work against a stop of the reader: nothing arms the idle timer of a reader that
// stops.
#include "e2e_power_fixture.h"
#include "tavrel/frame/selective_suspend.h"

namespace {

const std::string rtd3_parameters = "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";

class E2ePowerTeardown : public power_test::PowerReaderTest {};

// A wake that ends after the stop began (its work item ran late) arms no idle timer: the
// timer and its DPC live in the extension that a removal frees.
TEST_F(E2ePowerTeardown, NoIdleTimerAfterTheStopBegan)
{
    reader_test::ReaderSetup setup;
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        ASSERT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        EXPECT_FALSE(KeCancelTimer(&ext()->SSTimer)) << "the stop left the idle timer set";
        tav_set_idle_timer(ext()); // where a late wake ends
        EXPECT_FALSE(KeCancelTimer(&ext()->SSTimer)) << "a late wake armed the idle timer of a stopped reader";
        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
    });
}

} // namespace
