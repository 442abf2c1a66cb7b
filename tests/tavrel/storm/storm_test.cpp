// The seeded storm over Tavrel: several callers send reads and writes of random sizes at
// random LBAs (the last sector included) through the disk class, TEST UNIT READY,
// SYNCHRONIZE CACHE and pass-through reads and writes, while the seed's events happen
// (system sleep, the card out and back in, also while asleep or in runtime D3, idle time
// into runtime D3), over the chip and card kinds, with the read/write cache and command
// queueing on or off. Every completed
// read matches the reference copy of the card, every acknowledged write is on the card
// afterwards, every request completes within 120 virtual seconds, the verifier reports
// nothing, a fresh request works at the end and nothing leaks at unload.
//
// CI runs the fixed seeds below. A long run takes a first seed and a count:
//     STORM_SEED=1000 STORM_COUNT=500 build/host64/test_tavrel --gtest_filter='TavrelStormLong.*'
// A failing seed prints the one line that replays it.
#include <hwsim/cards/ms_card.h>
#include <ntsim/power_host.h>
#include <support/storm_run.h>

#include "../reader_fixture.h"
#include "storm_scenario.h"

namespace {

using storm::Via;
using tavrel_storm::Event;
using tavrel_storm::Scenario;
using Bytes = std::vector<UCHAR>;

class StormRun : public reader_test::ReaderTest, public storm::Run {
public:
    explicit StormRun(uint64_t seed) : storm::Run(kernel, replay(seed)), scenario_(seed) {}
    void TestBody() override {}
    static std::string replay(uint64_t seed)
    {
        return storm::replay_line("build/host64/test_tavrel", "TavrelStormLong", seed);
    }

    void go()
    {
        reader_test::ReaderSetup setup;
        setup.chip = scenario_.kind.chip;
        setup.parameters = scenario_.parameters();
        if (scenario_.kind.ms) {
            hwsim::cards::MsProfile profile;
            ASSERT_TRUE(hwsim::cards::builtin_ms_profile(scenario_.kind.card, &profile)) << scenario_.kind.card;
            stick_ = std::make_unique<hwsim::cards::MsCard>(profile, machine.scheduler());
            setup.card_inserted = false;
        } else {
            setup.card = scenario_.kind.card;
        }
        run_reader(setup, [&] {
            if (stick_)
                seat_ms(stick_.get());
            storm::Run::storm(scenario_.seed, scenario_.load,
                              {[this](storm::Random r) { caller(r); }, [this](unsigned e, storm::Random& r) { during(Event(e), r); },
                               [this](unsigned e, storm::Random& r) { after(Event(e), r); }},
                              [&] { return wait_ready(10000); });
            if (stick_)
                seat_ms(nullptr);
        });
        report();
    }
    // What the run did, in one line.
    std::string summary() const { return storm::Run::summary(scenario_.describe()); }

private:
    Scenario scenario_;
    std::unique_ptr<hwsim::cards::MsCard> stick_; // the Memory Stick of an MS kind

    ntsim_test::StandInDisk* disk() override { return reader_test::ReaderTest::disk(); }
    std::vector<uint8_t> card_bytes(uint64_t lba, uint32_t count) override
    {
        Bytes bytes(size_t(count) * storm::kSector);
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        media().read(lba * storm::kSector, bytes.data(), bytes.size());
        return bytes;
    }

    void caller(storm::Random r)
    {
        for (unsigned i = 0; i < scenario_.load.ops; i++) {
            const uint64_t kind = r.below(100);
            if (kind < 38)
                read_op(r, Via::disk_class);
            else if (kind < 72)
                write_op(r, Via::disk_class);
            else if (kind < 82)
                timed("TEST UNIT READY", [&] { storm::Run::test_unit_ready(); });
            else if (kind < 88)
                flush();
            else if (kind < 94)
                read_op(r, Via::pass_through);
            else
                write_op(r, Via::pass_through);
            if (r.chance(50))
                tav_delay_ms(ULONG(1 + r.below(40)));
        }
    }
    // While the callers send.
    void during(Event e, storm::Random& r)
    {
        tav_delay_ms(ULONG(1 + r.below(300)));
        switch (e) {
        case Event::sleep:
            if (ntsim::power::set_system_state(PowerSystemSleeping3) != STATUS_SUCCESS)
                fail("the system did not sleep");
            tav_delay_ms(ULONG(1 + r.below(2000)));
            if (ntsim::power::set_system_state(PowerSystemWorking) != STATUS_SUCCESS)
                fail("the system did not wake");
            break;
        case Event::card_out_in:
            card_out();
            tav_delay_ms(ULONG(1 + r.below(1500)));
            card_in();
            break;
        case Event::sleep_card_out:
            if (ntsim::power::set_system_state(PowerSystemSleeping3) != STATUS_SUCCESS)
                fail("the system did not sleep");
            tav_delay_ms(ULONG(1 + r.below(1000)));
            card_out();
            tav_delay_ms(ULONG(1 + r.below(1000)));
            if (ntsim::power::set_system_state(PowerSystemWorking) != STATUS_SUCCESS)
                fail("the system did not wake");
            tav_delay_ms(ULONG(r.below(500)));
            card_in();
            break;
        default:
            break;
        }
    }

    // The card leaves the slot. Acknowledged data a write-back cache held (the driver's,
    // or the card's own write cache) may go with it.
    void card_out()
    {
        bool card_cache_held = false;
        if (stick_) {
            seat_ms(nullptr);
        } else {
            {
                std::lock_guard<std::recursive_mutex> guard(function().lock());
                card_cache_held = card().cached_blocks() != 0;
            }
            remove_card();
        }
        if (scenario_.cache || card_cache_held)
            ref_->card_lost();
    }
    void card_in()
    {
        if (stick_)
            seat_ms(stick_.get());
        else
            insert_card();
    }
    hwsim::cards::Media& media() { return stick_ ? stick_->media() : card().media(); }

    // Once they are done: an idle reader is in runtime D3 (and a card goes out there);
    // a card put back is ready again.
    void after(Event e, storm::Random& r)
    {
        if ((e == Event::idle || e == Event::idle_card_out) &&
            !wait_for([&] { return ext()->DevPower == PowerDeviceD3; }, 30000))
            fail("an idle reader did not reach runtime D3");
        if (e == Event::idle_card_out) {
            card_out();
            tav_delay_ms(ULONG(1 + r.below(3000)));
            card_in();
        }
        if (!tavrel_storm::takes_card_out(e))
            return;
        if (!wait_ready(10000)) {
            const ntsim_test::SrbResult t = reader_test::ReaderTest::test_unit_ready();
            fail("the card put back was not ready again: TEST UNIT READY " + sense_text(t) + ", reader in D" +
                 std::to_string(int(ext()->DevPower) - 1));
        } else if (scenario_.cache) {
            ref_->card_lost(); // what the cache held when the card went may be gone
        }
    }
};

bool run_seed(uint64_t seed) { return storm::run_seed_of<StormRun>(seed); }

// Seeds CI runs: a spread over the chip and card kinds, the cache and queueing, and the events;
// the second row swaps UHS-I cards on kc32/kc53 in runtime D3 and in S3.
const uint64_t kFixedSeeds[] = {1, 2, 3, 4, 5, 8, 14, 17, 20, 32, 39, 54, 59, 1278, 2675,
                                9, 16, 24, 34, 40, 46, 47, 51};

class TavrelStormSeeds : public ::testing::TestWithParam<uint64_t> {};

TEST_P(TavrelStormSeeds, Holds) { run_seed(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fixed, TavrelStormSeeds, ::testing::ValuesIn(kFixedSeeds),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

// The long run: STORM_COUNT seeds from STORM_SEED (TavrelStormLong.seed_<n>).
const bool long_run_registered = storm::register_long_run("TavrelStormLong", __FILE__, __LINE__, [](uint64_t seed) { run_seed(seed); });

} // namespace
