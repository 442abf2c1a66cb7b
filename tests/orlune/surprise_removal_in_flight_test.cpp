// Surprise removal of the reader while a request is in the card and another
// waits behind it: the request in flight ends (with its result or an error),
// the one queued and those sent after fail at once, none waits for threads
// that are gone, and the removal that follows the last close leaves no
// thread behind.
#include <string>

#include <support/user_caller.h>

#include "pq_power_fixture.h"

namespace {

class PqSurpriseInFlight : public pq_test::PqPowerTest {};

TEST_F(PqSurpriseInFlight, TheRequestInTheCardEndsAndTheRemovalFollows)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* card = make_card("sdhc");
    // The first block of the write programs for 200 ms: the write is in the
    // card when the removal comes.
    hwsim::cards::Fault slow;
    slow.kind = hwsim::cards::FaultKind::Busy;
    slow.command = 25;
    slow.phase = hwsim::cards::FaultPhase::Data;
    slow.busy = 200'000'000;
    card->faults().add(slow);
    reader->insert_sd(card);
    run([&] {
        ntsim_test::StandInDisk* d = start_disk();
        ASSERT_NE(d, nullptr);
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(u"\\??\\PhysicalDrive" + std::u16string(1, char16_t(u'0' + d->number()))),
                  STATUS_SUCCESS);
        pq_test::BackgroundWrite in_flight{d, 100, pattern(2048, 3)};
        in_flight.start();
        wait_ms(50);
        ASSERT_EQ(in_flight.status, STATUS_PENDING) << "the write is in the card";
        pq_test::BackgroundWrite queued{d, 5000, pattern(8, 4)};
        queued.start();
        wait_ms(10);
        ASSERT_EQ(queued.status, STATUS_PENDING) << "queued behind it";

        ntsim::pnp::surprise_remove(pdo());
        in_flight.join();
        queued.join();
        EXPECT_NE(in_flight.status, STATUS_PENDING) << "the request in flight ended";
        EXPECT_EQ(queued.status, STATUS_DEVICE_REMOVED) << "the one queued behind it is refused";
        std::vector<UCHAR> data;
        EXPECT_EQ(d->read(0, 8, 512, &data).status, STATUS_DEVICE_REMOVED);

        app.close();
        ntsim::pnp::wait_idle();
        EXPECT_EQ(pdx(), nullptr) << "the removal after the last close";
        EXPECT_EQ(kernel.system_threads(), 0u);
        stop_disk();
    });
}

} // namespace
