// The seeded storm over Tavrel: several callers send reads and writes of random sizes at
// random LBAs (the last sector included) through the disk class, TEST UNIT READY,
// SYNCHRONIZE CACHE and pass-through reads and writes, and beside them direct
// pass-through, raw reads and writes on the reader's device, vendor, shell and SFFDISK
// requests, while the seed's events happen (system sleep, hibernation and fast start-up,
// refused and failed power requests, queried and cancelled stop and removal, the card out
// and back in, also while asleep or in runtime D3, another card in the slot, idle time into
// runtime D3, the reader's removal at the end), over the chip and card kinds, with the
// read/write cache and command queueing, the power framework and D3 card detection on or
// off. Every completed read matches the reference copy of the card, every acknowledged
// write is on the card afterwards, every request completes within 120 virtual seconds, the
// verifier reports nothing, a fresh request works at the end and nothing leaks at unload.
//
// CI runs the fixed seeds below. A long run takes a first seed and a count:
//     STORM_SEED=1000 STORM_COUNT=500 build/host64/test_tavrel --gtest_filter='TavrelStormLong.*'
// A failing seed prints the one line that replays it.
#include <hwsim/cards/ms_card.h>
#include <hwsim/cards/registers.h>
#include <ntsim/power_host.h>
#include <support/storm_run.h>
#include <support/storm_side_events.h>

#include "../e2e_sd_pass_through.h"
#include "../reader_fixture.h"
#include "../xd_test_chip.h"
#include "storm_nand_cards.h"
#include "storm_scenario.h"
#include "storm_side_requests.h"

namespace {

using storm::Via;
using tavrel_storm::Event;
using tavrel_storm::Extra;
using tavrel_storm::Scenario;
using Bytes = std::vector<UCHAR>;

constexpr uint32_t kRawLeast = 129; // the reader's device refuses shorter requests

class StormRun : public reader_test::ReaderTest, public storm::Run {
public:
    explicit StormRun(uint64_t seed) : storm::Run(kernel, replay(seed)), scenario_(seed)
    {
        raw_ = {[this] { return reader_link(); }, kRawLeast, 512};
    }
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
        if (scenario_.kind.nand != tavrel_storm::Nand::none) {
            nand_ = std::make_unique<tavrel_storm::NandCards>(scenario_.kind, machine.scheduler());
            blank_ = 0xFF; // unmapped sectors read erased
            setup.card_inserted = false;
            setup.xd_slot = scenario_.kind.nand == tavrel_storm::Nand::xd;
            if (setup.xd_slot)
                setup.driver_loaded = [&] { xd_test_chip::register_on_kc41(chip(), function().lock()); };
        } else if (scenario_.kind.ms) {
            hwsim::cards::MsProfile profile;
            ASSERT_TRUE(hwsim::cards::builtin_ms_profile(scenario_.kind.card, &profile)) << scenario_.kind.card;
            stick_ = std::make_unique<hwsim::cards::MsCard>(profile, machine.scheduler());
            setup.card_inserted = false;
        } else {
            setup.card = scenario_.kind.card;
        }
        run_reader(setup, [&] {
            if (stick_ || nand_)
                card_in();
            storm::Run::storm(scenario_.seed, scenario_.load,
                              {[this](storm::Random r) { caller(r); }, [this](unsigned e, storm::Random& r) { during(Event(e), r); },
                               [this](unsigned e, storm::Random& r) { after(Event(e), r); }, scenario_.busy,
                               [this](storm::Ending e) { return remove_reader(e); }},
                              [&] { return wait_ready(10000); });
            if (scenario_.ending != storm::Ending::none && !failed())
                end_reader();
            if (stick_ || nand_)
                card_out();
        });
        report();
    }
    // What the run did, in one line.
    std::string summary() const
    {
        return storm::Run::summary(scenario_.describe()) + ", " + std::to_string(side_done_) +
               " control requests done and " + std::to_string(side_refused_) + " refused";
    }

private:
    Scenario scenario_;
    std::unique_ptr<hwsim::cards::MsCard> stick_; // the Memory Stick of an MS kind
    // The cards put in instead of the first (each exchange another); the last is in use.
    std::vector<std::unique_ptr<hwsim::cards::SdCard>> other_sd_;
    std::vector<std::unique_ptr<hwsim::cards::MsCard>> other_ms_;
    std::unique_ptr<tavrel_storm::NandCards> nand_; // the cards of a raw NAND kind
    size_t phase_ = 0;       // the phase running
    size_t d3_failures_ = 0; // D3 requests failed by injection before the phase's extra event
    storm::Random extra_random_{scenario_.seed ^ 0xE7E7};
    std::atomic<unsigned> side_done_{0}, side_refused_{0}; // device-control requests beside the I/O

    ntsim_test::StandInDisk* disk() override { return reader_test::ReaderTest::disk(); }
    std::vector<uint8_t> card_bytes(uint64_t lba, uint32_t count) override
    {
        Bytes bytes(size_t(count) * storm::kSector);
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        media().read(lba * storm::kSector, bytes.data(), bytes.size());
        return bytes;
    }

    // The link of the disk the callers send to (none once it went).
    std::u16string disk_link()
    {
        ntsim_test::StandInDisk* d = current_disk();
        return d != nullptr ? d->link() : std::u16string();
    }
    std::u16string reader_link()
    {
        const std::vector<std::u16string> links = ntsim::io::device_interfaces(pdo(), true);
        return links.empty() ? std::u16string() : links.front();
    }
    // TEST UNIT READY until the medium is ready (at most `ms`), watched as every request is.
    bool ready(ULONG ms)
    {
        bool ok = false;
        timed("TEST UNIT READY until ready", [&] { ok = wait_ready(ms); });
        return ok;
    }

    void control_done(bool ok) { (ok ? side_done_ : side_refused_)++; }

    // A request beside the disk class's own reads and writes, drawn from `r`: a direct
    // pass-through or raw read or write, a vendor or shell code, an SFFDISK command.
    void side_request(storm::Random& r)
    {
        const uint64_t kind = r.below(100);
        if (kind < 20)
            return read_op(r, Via::pass_through_direct);
        if (kind < 35)
            return write_op(r, Via::pass_through_direct);
        if (kind < 50)
            return read_op(r, Via::raw);
        if (kind < 62)
            return write_op(r, Via::raw);
        ntsim_test::UserCaller app({.administrator = true});
        if (kind < 75) {
            const unsigned which = unsigned(r.below(4));
            timed("vendor code " + std::to_string(which), [&] {
                control_done(app.open(reader_link()) == STATUS_SUCCESS &&
                             NT_SUCCESS(tavrel_storm::vendor_code(app, which)));
            });
        } else if (kind < 88) {
            const unsigned which = unsigned(r.below(3));
            timed("shell code " + std::to_string(which), [&] {
                control_done(app.open(which == 0 ? reader_link() : disk_link()) == STATUS_SUCCESS &&
                             NT_SUCCESS(tavrel_storm::shell_code(app, which)));
            });
        } else {
            // SEND_CSD deselects the card around the command; SD_STATUS is an application
            // command with a data phase. A card that is no SD card refuses both.
            const bool csd = r.chance(50);
            timed(csd ? "SFFDISK SEND_CSD" : "SFFDISK SD_STATUS", [&] {
                control_done(app.open(disk_link()) == STATUS_SUCCESS &&
                             NT_SUCCESS(e2e_sd::sffdisk_command(app, csd ? 9 : 13, csd ? 16 : 64).status));
            });
        }
    }

    void caller(storm::Random r)
    {
        // The requests beside the disk class's draw from a stream of their own, so a seed's
        // disk-class requests stay what they were before those were added.
        storm::Random copy = r;
        storm::Random side(copy.next() ^ 0x51DE0000ull);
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
            if (side.chance(scenario_.side_percent))
                side_request(side);
            if (r.chance(50))
                tav_delay_ms(ULONG(1 + r.below(40)));
        }
    }

    // While the callers send: the phase's event, then its extra one.
    void during(Event e, storm::Random& r)
    {
        event(e, r);
        d3_failures_ = ntsim::power::failed_device_power();
        extra_event(scenario_.extras[phase_]);
    }
    void event(Event e, storm::Random& r)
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
    // The phase's extra event while the callers are busy: S4 or a fast start-up, or one of
    // the shared side events (the card exchange comes once they are done).
    void extra_event(Extra e)
    {
        storm::Random& r = extra_random_;
        if (e != Extra::hibernate && e != Extra::fast_startup) {
            const std::string wrong = storm::side_event(tavrel_storm::side_of(e), pdo(), r);
            if (!wrong.empty())
                fail(wrong);
            return;
        }
        tav_delay_ms(ULONG(1 + r.below(300)));
        if (ntsim::power::set_system_state(PowerSystemHibernate,
                                           e == Extra::fast_startup ? PowerActionShutdownOff : PowerActionHibernate) !=
            STATUS_SUCCESS)
            fail("the system did not hibernate");
        tav_delay_ms(ULONG(1 + r.below(2000)));
        if (ntsim::power::set_system_state(PowerSystemWorking) != STATUS_SUCCESS)
            fail("the system did not come back from S4");
    }

    // The card in the slot's model (the first, or the last exchanged for it).
    hwsim::cards::SdCard& sd_now() { return other_sd_.empty() ? card() : *other_sd_.back(); }
    hwsim::cards::MsCard* ms_now() { return other_ms_.empty() ? stick_.get() : other_ms_.back().get(); }
    hwsim::cards::Media& media() { return stick_ ? ms_now()->media() : sd_now().media(); }

    // The card leaves the slot. Acknowledged data a write-back cache held (the driver's,
    // or the card's own write cache) may go with it.
    void card_out()
    {
        bool card_cache_held = false;
        if (nand_) {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            nand_->remove(chip());
        } else if (stick_) {
            seat_ms(nullptr);
        } else {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            card_cache_held = sd_now().cached_blocks() != 0;
            chip().remove_sd();
        }
        if (scenario_.cache)
            cache_lost_ = true;
        if (scenario_.cache || card_cache_held) {
            ref_->card_lost();
            ref_->cache_may_drop(true); // until the phase's end has seen the card back
        }
    }
    void card_in()
    {
        if (nand_) {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            nand_->insert(chip());
        } else if (stick_) {
            seat_ms(ms_now());
        } else {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().insert_sd(&sd_now());
        }
    }

    // Once they are done: an idle reader is in runtime D3 (unless its D3 request failed in
    // the phase; a card goes out there); a card put back is ready again; a D3 failure still
    // armed is taken back; another card goes in when the phase's extra says so.
    void after(Event e, storm::Random& r)
    {
        const Extra extra = scenario_.extras[phase_++];
        const auto d3_refused = [&] {
            return extra == Extra::d3_fails && ntsim::power::failed_device_power() != d3_failures_;
        };
        const auto in_d3 = [&] { return ext()->DevPower == PowerDeviceD3; };
        // The phase's failure may refuse the first D3 request only now, while the reader
        // idles here: it then idles again from the refusal, through the whole power ladder.
        if ((e == Event::idle || e == Event::idle_card_out) && !d3_refused() &&
            (!wait_for([&] { return in_d3() || d3_refused(); }, 30000) || (!in_d3() && !wait_for(in_d3, 30000))))
            fail("an idle reader did not reach runtime D3");
        if (e == Event::idle_card_out) {
            card_out();
            tav_delay_ms(ULONG(1 + r.below(3000)));
            card_in();
        }
        if (tavrel_storm::takes_card_out(e)) {
            if (!ready(10000)) {
                const ntsim_test::SrbResult t = storm::Run::test_unit_ready();
                fail("the card put back was not ready again: TEST UNIT READY " + sense_text(t) + ", reader in D" +
                     std::to_string(int(ext()->DevPower) - 1));
            } else if (scenario_.cache) {
                ref_->card_lost(); // what the cache held when the card went may be gone
            }
            ref_->cache_may_drop(false);
        }
        storm::side_done(tavrel_storm::side_of(extra), d3_failures_);
        if (tavrel_storm::exchanges(extra) && !failed())
            exchange_card(extra == Extra::exchange_in_sleep, extra_random_);
    }

    // What the card holds against what the reference allows; empty when it holds. A raw
    // NAND card's data sit behind the driver's own mapping: the card goes out and back in,
    // and the driver, started afresh on it, reads them back.
    std::string check_card() override
    {
        if (!nand_)
            return storm::Run::check_card();
        card_out();
        if (!wait_for([&] { return !good(storm::Run::test_unit_ready()); }, 10000))
            return "the driver never let the card go";
        card_in();
        if (!ready(10000))
            return "the card put back for the check was not ready: TEST UNIT READY " +
                   sense_text(storm::Run::test_unit_ready());
        return read_back();
    }

    // Another card of the same kind (a blank one, with a CID of its own) instead of the one
    // in the slot, also while the system sleeps; the card that left must hold what was
    // acknowledged to it, and the reference starts again with the blank card.
    void exchange_card(bool in_sleep, storm::Random& r)
    {
        // A raw NAND card is checked through the driver, before the system sleeps.
        const std::string wrong_nand = nand_ ? check_card() : "";
        if (!wrong_nand.empty())
            fail("the card to be taken out: " + wrong_nand);
        if (in_sleep && ntsim::power::set_system_state(PowerSystemSleeping3) != STATUS_SUCCESS)
            fail("the system did not sleep");
        tav_delay_ms(ULONG(1 + r.below(500)));
        card_out();
        const std::string wrong = nand_ ? "" : check_card();
        if (!wrong.empty())
            fail("the card taken out: " + wrong);
        if (nand_) {
            nand_->another();
        } else if (stick_) {
            hwsim::cards::MsProfile profile;
            hwsim::cards::builtin_ms_profile(scenario_.kind.card, &profile);
            other_ms_.push_back(std::make_unique<hwsim::cards::MsCard>(profile, machine.scheduler()));
        } else {
            hwsim::cards::CardProfile profile;
            hwsim::cards::builtin_profile(scenario_.kind.card, &profile);
            profile.cid[12] = uint8_t(profile.cid[12] + 1 + other_sd_.size()); // another serial number
            hwsim::cards::seal_crc(profile.cid);
            other_sd_.push_back(std::make_unique<hwsim::cards::SdCard>(machine.scheduler(), profile));
        }
        tav_delay_ms(ULONG(1 + r.below(500)));
        card_in();
        if (in_sleep && ntsim::power::set_system_state(PowerSystemWorking) != STATUS_SUCCESS)
            fail("the system did not wake");
        if (!ready(10000)) {
            fail("the other card was not ready: TEST UNIT READY " + sense_text(storm::Run::test_unit_ready()));
            return;
        }
        new_reference();
    }

    // With the reader gone no driver reads a raw NAND card (the last check read it).
    std::string removed_card_check() override { return nand_ ? "" : check_card(); }

    // The reader's removal in order or by surprise (whatever its callers do); false when
    // a driver refused the queried removal. A surprise removal may lose what a write-back
    // cache held, also of writes acknowledged while it comes.
    bool remove_reader(storm::Ending ending)
    {
        if (ending == storm::Ending::surprise_removal) {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            if (scenario_.cache || (!stick_ && !nand_ && sd_now().cached_blocks() != 0)) {
                ref_->card_lost();
                ref_->cache_may_drop(true);
            }
        }
        bool refused = false;
        const std::string removal = storm::remove_busy_reader(ending, pdo(), &refused);
        if (!removal.empty())
            fail(removal);
        return !refused;
    }

    // The storm's end for a reader its scenario removes: once the reader idled for the
    // scenario's time (into runtime D3, or on the way there), or a few milliseconds after
    // its power request into runtime D3 began, the PnP manager removes it in order or it
    // goes away at once. What was acknowledged must be on the card; the take-down's
    // verifier then sees whether the driver gave everything back.
    void end_reader()
    {
        if (scenario_.ending_in_transition) {
            for (ULONG waited = 0; waited < 10000 && !(ext()->nPowerAction != 0 && ext()->DevPower == PowerDeviceD0);
                 waited++)
                tav_delay_ms(1);
            tav_delay_ms(scenario_.ending_transition_ms);
        } else {
            tav_delay_ms(scenario_.ending_delay_ms);
        }
        if (!remove_reader(scenario_.ending))
            fail("the reader's queried removal was refused at the storm's end");
        const std::string wrong = removed_card_check();
        if (!wrong.empty())
            fail("after the reader's removal: " + wrong);
    }
};

bool run_seed(uint64_t seed) { return storm::run_seed_of<StormRun>(seed); }

// Seeds CI runs: a spread over the chip and card kinds, the cache and queueing, and the events;
// the second row swaps UHS-I cards on kc32/kc53 in runtime D3 and in S3; the third takes a
// card out and back in on kc41a and kc51 with D3 card detection while callers keep the
// reader busy (the card put back was never identified again); 3021: kc61b whose runtime-D3
// request the bus failed (3109: the reader then never served again); the fourth row: a
// kc41 Memory Stick pulled during its reset before a fast start-up (5060), a kc32 read
// between a card interrupt and the polling pass (7029), a kc32 A2 card exchanged between
// two passes (7138), a kc51 UHS-II card pulled while the driver's cache held a run (6080),
// a kc32 A2 card pulled and put back while it was being identified, whose queued writes
// ran before the pass released it and were lost with its cache (8273; 8491, a kc32 A2
// card with the same events, no longer meets that moment); 1154: a kc42 UHS-II card left
// idle after a fast start-up with a read run still cached (the polling stayed slowed for
// it and the reader took over a minute to reach runtime D3); 70763: a kc42 reader whose
// phase-armed D3 failure refused its first idle D3 request only while the storm waited
// for runtime D3, so it reached D3 after a second pass through the power ladder; 120493:
// a kc32 A2 card pulled while its SYNCHRONIZE CACHE flushed, with a read waiting behind
// it through a fast start-up, run on the card identified afresh (its cache lost) as if
// nothing had happened.
// The last row: the raw NAND kinds, xD on the test chip (13, 25, 211, 8121) and legacy
// Memory Sticks (18, 685); all but 13 end by a surprise removal, and 25, 8121, 18 and 685
// with the card's translation tables built (they were never given back); 2579: an xD card
// exchanged for a blank one between two polling passes, written at once through the old
// card's tables (1458, which found it first, no longer meets that moment); 30687: an xD
// card pulled and put back inside a write, whose lookup left a ring block carrying the
// logical block, merged over the write's data at the next table build; 33020: an xD card
// pulled between the last page of a delayed write's finished block and its old block's
// mark (both complete, the build kept the old one); 35210: a kc41 xD reader whose removal
// was queried while a request's wake from runtime D3 still ran (the wake left the idle
// timer unarmed and the reader stayed in D0 after the cancel).
// 220946: a kc51 UHS-II card pulled inside a write-back, put back, then exchanged in S3
// for another card, whose first READ CAPACITY was failed with the old card's loss.
// Several of the seeds above end by a removal while the callers send (2, 4, 5, 8, 13,
// ...); 81316's queried removal is refused (a raw caller holds the reader's device open),
// and the storm ends as without it.
const uint64_t kFixedSeeds[] = {1,  2,  3,  4,  5,  8,  14, 17, 20, 32, 39, 54, 59, 1278, 2675,
                                9,  16, 24, 34, 40, 46, 47, 51,
                                1057, 1074, 2229, 2268, 3021, 3109,
                                5060, 7029, 7138, 6080, 8273, 8491, 1154, 70763, 120493,
                                13, 25, 211, 8121, 18, 685, 1458, 2579, 30687, 33020, 35210, 81316,
                                220946};

class TavrelStormSeeds : public ::testing::TestWithParam<uint64_t> {};

TEST_P(TavrelStormSeeds, Holds) { run_seed(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fixed, TavrelStormSeeds, ::testing::ValuesIn(kFixedSeeds),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

// The long run: STORM_COUNT seeds from STORM_SEED (TavrelStormLong.seed_<n>).
const bool long_run_registered = storm::register_long_run("TavrelStormLong", __FILE__, __LINE__, [](uint64_t seed) { run_seed(seed); });

} // namespace
