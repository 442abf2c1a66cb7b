// The seeded storm over Orlune: several callers send reads and writes of random sizes at
// random LBAs (the last sector included) through the disk class, buffered and direct
// pass-through reads and writes, TEST UNIT READY, SYNCHRONIZE CACHE (which Orlune, writing
// through, refuses), SFFDISK SEND_STATUS, reads and writes on the function device, the
// vendor tool's codes and the shell's storage property query, while the seed's events
// happen (S3, S4 and the S4 of a fast start-up, the card out and back in, also while
// asleep or in runtime D3, another card in its place, idle time into runtime D3 woken by
// the next requests or by the card change; beside them a refused sleep, a failed D3
// request, a queried and cancelled stop or removal; at the end, at times, the reader's
// orderly or surprise removal), over the pq chips and
// their SD, UHS-I and Memory Stick kinds, with a disk per slot or per card, with and
// without the power framework and wait-wake. Every completed read matches the reference
// copy of the card, every acknowledged write is on the card afterwards, every request
// completes within 120 virtual seconds, the verifier reports nothing, a fresh request
// works at the end and nothing leaks at unload.
//
// With a disk per card the disk goes with the card (and is made anew after a fast
// start-up) while the callers send: their requests to the disk that went fail.
//
// CI runs the fixed seeds below. A long run takes a first seed and a count:
//     STORM_SEED=1000 STORM_COUNT=500 build/host32/test_orlune --gtest_filter='OrluneStormLong.*'
// A failing seed prints the one line that replays it.
#include <ntsim/pnp_manager.h>
#include <ntsim/power_host.h>
#include <support/storm_run.h>
#include <support/user_caller.h>
#include <support/user_requests.h>

#include "../pq_ms_fixture.h"
#include "../pq_sffdisk.h"
#include "../pq_vendor_request.h"
#include "storm_scenario.h"

namespace {

using orlune_storm::Event;
using orlune_storm::Scenario;
using storm::Via;
using Bytes = std::vector<UCHAR>;

class StormRun : public pq_test::PqMsTest, public storm::Run {
public:
    explicit StormRun(uint64_t seed) : storm::Run(kernel, replay(seed)), scenario_(seed) {}
    void TestBody() override {}
    static std::string replay(uint64_t seed)
    {
        return storm::replay_line("build/host32/test_orlune", "OrluneStormLong", seed);
    }

    void go()
    {
        if (!scenario_.power_framework)
            kernel.set_version(10, 0, 17763); // before directed power: no power framework
        plug(scenario_.kind.chip);
        if (scenario_.kind.rtd3())
            reader->set_bios_setting(0x80); // the firmware allows runtime D3
        new_card();
        card_in();
        run([&] {
            if (start_disk(settings()) == nullptr)
                fail("no disk");
            else
                storm(scenario_.seed, scenario_.load,
                      {[this](storm::Random r) { caller(r); }, [this](unsigned e, storm::Random& r) { during(Event(e), r); },
                       [this](unsigned e, storm::Random& r) { after(Event(e), r); }, scenario_.busy,
                       [this](storm::Ending e) { return remove_busy(e); }},
                      [&] { return wait_ready(); }, false); // Orlune writes through: no SYNCHRONIZE CACHE
            if (scenario_.side.ending != storm::Ending::none && !failed())
                end_reader();
            stop_disk();
        });
        report();
    }
    // What the run did, in one line.
    std::string summary() const
    {
        return storm::Run::summary(scenario_.describe() +
                                   (fast_startups_ ? " (" + std::to_string(fast_startups_) + " S4 of a fast start-up)" : ""));
    }

private:
    Scenario scenario_;
    hwsim::cards::SdCard* sd_ = nullptr; // the card in (or last in) the slot
    hwsim::cards::MsCard* ms_ = nullptr;
    bool fast_startup_ = false; // the phase's S4 is a fast start-up's
    size_t phase_ = 0;          // the phase running
    size_t d3_failures_ = 0;    // D3 requests failed by injection before the phase
    storm::Random side_random_{scenario_.seed ^ 0x51DEull};
    unsigned hibernations_ = 0, fast_startups_ = 0;

    std::vector<pq_test::Setting> settings() const
    {
        std::vector<pq_test::Setting> s = {{u"uExtRtMode", scenario_.disk_per_card ? 1u : 0u},
                                           {u"uExtEnVendorDebug", 1}}; // the vendor tool's codes
        if (scenario_.kind.rtd3()) {
            s.push_back({u"uExtRtd3Enable", 1});
            s.push_back({u"uExtRtd3IdleTime", 2});
        }
        if (scenario_.wait_wake) {
            s.push_back({u"uExtRtd3WwEnable", 1});
            s.push_back({u"uExtRtd3DelayToPwrUpDevice", 0});
            s.push_back({u"uExtRtd3NewDevUseOldPolling", 0});
        }
        return s;
    }

    using storm::Run::test_unit_ready;
    ntsim_test::StandInDisk* disk() override { return pq_test::PqPowerTest::disk(); }
    std::vector<uint8_t> card_bytes(uint64_t lba, uint32_t count) override
    {
        Bytes bytes(size_t(count) * storm::kSector);
        std::lock_guard<std::recursive_mutex> guard(reader->lock());
        media().read(lba * storm::kSector, bytes.data(), bytes.size());
        return bytes;
    }
    hwsim::cards::Media& media() { return ms_ ? ms_->media() : sd_->media(); }

    // A fresh card of the scenario's kind (empty: zeros).
    void new_card()
    {
        if (scenario_.kind.ms)
            ms_ = make_ms(scenario_.kind.card);
        else
            sd_ = make_card(scenario_.kind.card);
    }
    void card_in()
    {
        if (ms_)
            reader->insert_ms(ms_);
        else
            reader->insert_sd(sd_);
    }
    // The card leaves the slot. Acknowledged data the card's own write cache held may
    // go with it.
    void card_out()
    {
        bool cache_held = false;
        {
            std::lock_guard<std::recursive_mutex> guard(reader->lock());
            cache_held = sd_ && sd_->cached_blocks() != 0;
        }
        if (ms_)
            reader->remove_ms();
        else
            reader->remove_sd();
        if (cache_held)
            ref_->card_lost();
    }

    // `request` from a user's tool on the child disk, timed as `what`; nothing while there
    // is no disk or it does not open (its card just went).
    void on_disk(const std::string& what, const std::function<void(ntsim_test::UserCaller&)>& request)
    {
        timed(what, [&] {
            ntsim_test::StandInDisk* d = current_disk();
            ntsim_test::UserCaller app;
            if (d != nullptr && app.open(d->link()) == STATUS_SUCCESS)
                request(app);
        });
    }
    // SFFDISK SEND_STATUS from a user's tool; a Memory Stick refuses it.
    void sffdisk()
    {
        on_disk("SFFDISK SEND_STATUS", [&](ntsim_test::UserCaller& app) {
            const NTSTATUS status = pq_test::sffdisk_send_status(app).status;
            if (ms_ && status == STATUS_SUCCESS)
                fail("SFFDISK SEND_STATUS to a Memory Stick succeeded");
        });
    }
    // The function device opened by its interface, as a user's tool opens it (which
    // fails once the reader's removal began).
    bool open_function_device(ntsim_test::UserCaller& app)
    {
        if (const fdo_pdx* x = pdx()) {
            const UNICODE_STRING& link = x->ifSymLinkName;
            if (app.open(std::u16string(reinterpret_cast<const char16_t*>(link.Buffer), link.Length / 2)) == STATUS_SUCCESS)
                return true;
        }
        if (!removal_begun())
            fail("the function device does not open");
        return false;
    }
    // A read or write of a sector on the function device: the driver wakes the reader
    // and passes it to the bus driver, which moves no data.
    void function_device_io(bool write)
    {
        timed(std::string("function device ") + (write ? "write" : "read"), [&] {
            ntsim_test::UserCaller app;
            if (!open_function_device(app))
                return;
            ntsim_test::UserBuffer buffer(storm::kSector, app.process());
            ULONG_PTR information = 0;
            const NTSTATUS status = write ? app.write(buffer, &information) : app.read(buffer, &information);
            if (NT_SUCCESS(status) && information != 0)
                fail(std::string("the function device says its ") + (write ? "write" : "read") + " moved " +
                     std::to_string(information) + " bytes");
        });
    }

    // One of the vendor tool's codes on the function device (run as administrator): a
    // register read, the record dump, a piece of it, the failure ring, the debug flags.
    // Each reads the driver's record or a register, whatever the reader's power state.
    void vendor_code(unsigned which)
    {
        static const struct {
            const char* name;
            ULONG code;
            std::vector<UCHAR> body;
        } codes[] = {
            {"register read", IOCTL_OV_VDR_ACCESS_REGISTER, {VDR_REGISTER_READ | 1, 0x7F, 0, 0, 0, 0}},
            {"record dump", IOCTL_OV_VDR_DUMP_PDX, std::vector<UCHAR>(sizeof(vendor_pdx_dump))},
            {"memory dump", IOCTL_OV_VDR_DUMP_MEMORY, {0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0}},
            {"failure ring", IOCTL_OV_VDR_DUMP_TRACE_MSG, std::vector<UCHAR>(44)},
            {"debug flags", IOCTL_OV_VDR_DUMP_DBG_FLAG, std::vector<UCHAR>(VDR_DBG_FLAGS)},
        };
        const auto& c = codes[which % 5];
        timed(std::string("vendor ") + c.name, [&] {
            ntsim_test::UserCaller app({.administrator = true});
            if (!open_function_device(app))
                return;
            NTSTATUS status;
            pq_test::vendor_call(app, c.code, c.body, &status);
            if (status != STATUS_SUCCESS && !removal_begun())
                fail(std::string("the vendor ") + c.name + " failed: " + std::to_string(status));
        });
    }
    // What the shell asks of the child disk for its icon and the drive's properties: the
    // storage device property.
    void shell_code()
    {
        on_disk("STORAGE_QUERY_PROPERTY",
                [&](ntsim_test::UserCaller& app) { ntsim_test::query_device_property(app); });
    }

    void caller(storm::Random r)
    {
        storm::Random copy = r;
        storm::Random side(copy.next() ^ 0x7E5D0Cull);
        for (unsigned i = 0; i < scenario_.load.ops; i++) {
            const uint64_t kind = r.below(100);
            if (kind < 34)
                read_op(r, Via::disk_class);
            else if (kind < 62)
                write_op(r, Via::disk_class);
            else if (kind < 70)
                timed("TEST UNIT READY", [&] { test_unit_ready(); });
            else if (kind < 74)
                flush(); // Orlune writes through and refuses it: only its bound is checked
            else if (kind < 78)
                read_op(r, Via::pass_through);
            else if (kind < 82)
                write_op(r, Via::pass_through);
            else if (kind < 86)
                read_op(r, Via::pass_through_direct);
            else if (kind < 90)
                write_op(r, Via::pass_through_direct);
            else if (kind < 95)
                sffdisk();
            else
                function_device_io(r.chance(50));
            if (r.chance(50))
                delay_ms(ULONG(1 + r.below(40)));
            // Beside them, from a stream of its own (the draws above stay what a seed gave).
            if (side.chance(8))
                vendor_code(unsigned(side.below(5)));
            else if (side.chance(5))
                shell_code();
        }
    }

    // To S3 or S4; `fast_startup`: the S4 of a shut-down with fast start-up (the driver
    // makes a new disk for the card at resume).
    void sleep(SYSTEM_POWER_STATE state, bool fast_startup = false)
    {
        if (fast_startup)
            fast_startups_++;
        if (ntsim::power::set_system_state(state, fast_startup ? PowerActionShutdownOff : PowerActionSleep) !=
            STATUS_SUCCESS)
            fail(state == PowerSystemHibernate ? "the system did not hibernate" : "the system did not sleep");
    }
    // A sleep of up to 2 s (the phase's S4 a fast start-up's when so drawn).
    void sleep_and_wake(SYSTEM_POWER_STATE state, storm::Random& r)
    {
        sleep(state, state == PowerSystemHibernate && fast_startup_);
        delay_ms(ULONG(1 + r.below(2000)));
        wake();
        fast_startup_ = false;
    }
    void wake()
    {
        if (ntsim::power::set_system_state(PowerSystemWorking) != STATUS_SUCCESS)
            fail("the system did not wake");
    }
    // The idle reader reaches runtime D3 (the pq50); one whose D3 request failed in the
    // phase may stay in D0.
    bool idle_into_d3()
    {
        if (!scenario_.kind.rtd3()) {
            delay_ms(3000);
            return true;
        }
        if (wait_for([&] { return in_runtime_d3(); }, 30000))
            return true;
        if (ntsim::power::failed_device_power() == d3_failures_)
            fail("an idle reader did not reach runtime D3: D" + std::to_string(int(pdx()->PowerState) - 1) +
                 ", runtime D3 " + (pdx()->ext.uExtRtd3Enable ? "on" : "off") + ", its flags " +
                 std::to_string(pdx()->Rtd3CtrlFlag));
        return false;
    }

    void card_out_in(storm::Random& r)
    {
        card_out();
        delay_ms(ULONG(1 + r.below(1500)));
        card_in();
    }
    void card_out_asleep(storm::Random& r)
    {
        sleep(PowerSystemSleeping3);
        delay_ms(ULONG(1 + r.below(1000)));
        card_out();
        delay_ms(ULONG(1 + r.below(1000)));
        wake();
        delay_ms(ULONG(r.below(500)));
        card_in();
    }
    // Another card in the slot, while the reader serves, sleeps or is in runtime D3; the
    // card taken out holds what it may.
    void exchange(storm::Random& r)
    {
        const uint64_t where = r.below(3);
        if (where == 1)
            sleep(PowerSystemSleeping3);
        if (where == 2 && !idle_into_d3() && failed())
            return; // (a reader whose D3 request failed takes the other card in D0)
        card_out();
        const std::string wrong = check_card();
        if (!wrong.empty())
            fail("the card taken out: " + wrong);
        new_card();
        delay_ms(ULONG(1 + r.below(1500)));
        card_in();
        if (where == 1)
            wake();
    }

    // While the callers send: the phase's event, then its side event.
    void during(Event e, storm::Random& r)
    {
        d3_failures_ = ntsim::power::failed_device_power();
        event(e, r);
        const std::string wrong = storm::side_event(scenario_.side.sides[phase_], pdo(), side_random_);
        if (!wrong.empty())
            fail(wrong);
    }
    void event(Event e, storm::Random& r)
    {
        delay_ms(ULONG(1 + r.below(300)));
        switch (e) {
        case Event::hibernate:
            // At times the S4 of a fast start-up (drawn on its own, so that the phases'
            // other draws stay as they were).
            fast_startup_ = storm::Random(scenario_.seed ^ (0xFA57ull << 8 | hibernations_++)).chance(30);
            sleep_and_wake(PowerSystemHibernate, r);
            break;
        case Event::sleep:
            sleep_and_wake(PowerSystemSleeping3, r);
            break;
        case Event::card_out_in:
            card_out_in(r);
            break;
        case Event::sleep_card_out:
            card_out_asleep(r);
            break;
        default:
            break;
        }
    }
    // Once they are done: what the phase's event asks then; a D3 failure still armed
    // is taken back.
    void after(Event e, storm::Random& r)
    {
        after_event(e, r);
        storm::side_done(scenario_.side.sides[phase_++], d3_failures_);
    }
    void after_event(Event e, storm::Random& r)
    {
        switch (e) {
        case Event::idle:
            idle_into_d3();
            break;
        case Event::idle_card_out:
            if (!idle_into_d3() && failed())
                return;
            card_out();
            delay_ms(ULONG(1 + r.below(3000)));
            card_in();
            break;
        case Event::exchange:
            exchange(r);
            break;
        default:
            break;
        }
        if (!(orlune_storm::takes_card_out(e) || e == Event::hibernate) || failed())
            return;
        settle();
        if (!wait_ready()) {
            const ntsim_test::SrbResult t = test_unit_ready();
            fail(std::string(e == Event::exchange ? "the new card" : "the card put back") +
                 " was not ready: TEST UNIT READY " + sense_text(t) + ", reader in D" +
                 std::to_string(int(pdx()->PowerState) - 1));
        } else if (e == Event::exchange) {
            new_reference();
        }
    }
    // A resume may still be replacing the disk (another card, or a fast start-up): the
    // re-initialisation reaches D0 (or the reader idles in runtime D3), reports the old
    // disk gone, and the PnP manager acts on that. Until then the old disk may still
    // answer TEST UNIT READY.
    void settle()
    {
        wait_for([&] {
            return (KeReadStateEvent(&pdx()->PwrOnEvent) || in_runtime_d3()) && !pdx()->ResumeForceRemoveOldDisk;
        }, 10000);
        ntsim::pnp::wait_idle();
    }
    // The storm's end for a reader its scenario removes: once it idled for the drawn
    // time it is removed in order or goes away at once; the card must hold every write
    // acknowledged (Orlune writes through), and the take-down's verifier sees whether the
    // driver gave everything back.
    void end_reader()
    {
        const std::string wrong = storm::end_reader(scenario_.side, pdo());
        if (!wrong.empty())
            fail(wrong);
        const std::string lost = removed_card_check();
        if (!lost.empty())
            fail("after the reader's removal: " + lost);
    }
    // The busy ending's removal, while the callers send; false when a driver refused the
    // queried removal.
    bool remove_busy(storm::Ending ending)
    {
        bool refused = false;
        const std::string wrong = storm::remove_busy_reader(ending, pdo(), &refused);
        if (!wrong.empty())
            fail(wrong);
        return !refused;
    }
    // The disk answers TEST UNIT READY (a new disk after its card came) within 10 s.
    bool wait_ready()
    {
        return wait_for([&] { return good(test_unit_ready()); }, 10000);
    }
};

bool run_seed(uint64_t seed) { return storm::run_seed_of<StormRun>(seed); }

// Seeds CI runs: a spread over the chip and card kinds, the disk per slot or per card, and
// the events; then the long run's finds: another card put in while the reader is in
// runtime D3, first reported with UNIT ATTENTION (1068, 1166), a sleep right after a
// resume while requests wait for its D0 (1122), and a hibernation while callers wake
// the reader from runtime D3, whose second power-up then declared D0 on the way down
// (2255), and a fast start-up of a Memory Stick's disk per card, whose old disk answered
// before it was replaced (3003); a stop (8043) or removal (8026) queried and cancelled
// while the idle timer ran out, after which the idle reader never went into runtime D3;
// a fast start-up with a disk per card while the callers send, whose old disk was still
// held open when the driver reported the card's new one, so that no new disk came
// (5017, 5031, 5054, 5097, 6030, 6052, 6058, 6187); a refused sleep whose S0 left the idle
// reader in D0 for good (8075); a card put in while the reader went into runtime D3, after
// card detection was off and before the chip's wake was armed, that nothing woke the reader
// for (9254 an SD card, disk per card; 41515 a Memory Stick, disk per slot); an idle timer
// that ran out while a sleep's power-down waited for the request in execution, whose
// refused runtime power-down still claimed runtime D3, so that a request asked for a D0
// during the system's D3 and the reader, re-initialised without power, counted as gone
// (197490).
const uint64_t kFixedSeeds[] = {1,    2,    3,    4,    5,    6,    7,    8,    1068, 1166, 1122, 2255,  3003,  8043,
                                8026, 5017, 5031, 5054, 5097, 6030, 6052, 6058, 6187, 8075, 9254, 41515, 197490};

class OrluneStormSeeds : public ::testing::TestWithParam<uint64_t> {};

TEST_P(OrluneStormSeeds, Holds) { run_seed(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fixed, OrluneStormSeeds, ::testing::ValuesIn(kFixedSeeds),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

// The long run: STORM_COUNT seeds from STORM_SEED (OrluneStormLong.seed_<n>).
const bool long_run_registered =
    storm::register_long_run("OrluneStormLong", __FILE__, __LINE__, [](uint64_t seed) { run_seed(seed); });

} // namespace
