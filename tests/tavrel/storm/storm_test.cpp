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
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

#include <hwsim/cards/ms_card.h>
#include <hwsim/cards/registers.h>
#include <ntsim/power_host.h>
#include <support/storm_reference.h>

#include "../e2e_sd_pass_through.h"
#include "../pnp_request.h"
#include "../reader_fixture.h"
#include "../xd_test_chip.h"
#include "storm_nand_cards.h"
#include "storm_scenario.h"
#include "storm_side_requests.h"

namespace {

using tavrel_storm::Event;
using tavrel_storm::Scenario;
using Bytes = std::vector<UCHAR>;

constexpr uint64_t kBoundNs = 120ull * 1000 * 1000 * 1000; // a request's bound in virtual time
constexpr uint32_t kHot = 4096;                            // sectors where callers meet most

std::string replay_line(uint64_t seed)
{
    return "STORM_SEED=" + std::to_string(seed) + " STORM_COUNT=1 build/host64/test_tavrel --gtest_filter='TavrelStormLong.*'";
}

class StormRun : public reader_test::ReaderTest {
public:
    explicit StormRun(uint64_t seed) : scenario_(seed) {}
    void TestBody() override {}

    void go()
    {
        reader_test::ReaderSetup setup;
        setup.chip = scenario_.kind.chip;
        setup.parameters = scenario_.parameters();
        if (scenario_.kind.nand != tavrel_storm::Nand::none) {
            nand_ = std::make_unique<tavrel_storm::NandCards>(scenario_.kind, machine.scheduler());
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
            storm();
            if (stick_ || nand_)
                card_out();
            ended_ns_ = kernel.now();
        });
        for (const std::string& f : failures_)
            ADD_FAILURE() << f;
    }
    const Scenario& scenario() const { return scenario_; }
    // What the run did, in one line.
    std::string summary() const
    {
        return scenario_.describe() + "; " + std::to_string(checked_) + " reads checked, " +
               std::to_string(acknowledged_) + " writes acknowledged, " + std::to_string(refused_) +
               " requests failed, " + std::to_string(side_done_) + " control requests done and " +
               std::to_string(side_refused_) + " refused, " + std::to_string(ended_ns_ / 1000000) + " ms virtual";
    }

private:
    Scenario scenario_;
    std::unique_ptr<hwsim::cards::MsCard> stick_; // the Memory Stick of an MS kind
    // The cards put in instead of the first (each exchange another); the last is in use.
    std::vector<std::unique_ptr<hwsim::cards::SdCard>> other_sd_;
    std::vector<std::unique_ptr<hwsim::cards::MsCard>> other_ms_;
    std::unique_ptr<tavrel_storm::NandCards> nand_; // the cards of a raw NAND kind
    std::unique_ptr<storm::Reference> ref_;
    std::mutex failures_lock_;
    std::vector<std::string> failures_;
    uint64_t next_ticket_ = 0;
    std::map<uint64_t, std::pair<std::string, uint64_t>> pending_; // requests running: what, begun
    uint64_t ended_ns_ = 0;
    std::atomic<unsigned> checked_{0}, acknowledged_{0}, refused_{0};
    std::atomic<unsigned> side_done_{0}, side_refused_{0}; // device-control requests beside the I/O
    // A card left while the driver's write-back cache was on: a write-back may have failed,
    // and the driver owes the loss to the next request that is not a poll.
    std::atomic<bool> cache_lost_{false};

    void fail(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(failures_lock_);
        failures_.push_back("at " + std::to_string(kernel.now() / 1000000) + " ms: " + what);
    }
    bool failed()
    {
        std::lock_guard<std::mutex> guard(failures_lock_);
        return !failures_.empty();
    }
    // An answer in short: SRB status and sense key/ASC/ASCQ.
    static std::string sense_text(const ntsim_test::SrbResult& r)
    {
        char text[64];
        snprintf(text, sizeof text, "SRB %#x sense %x/%02x/%02x", r.srb_status, r.sense.size() > 2 ? r.sense[2] & 0x0F : 0,
                 r.sense.size() > 12 ? r.sense[12] : 0, r.sense.size() > 13 ? r.sense[13] : 0);
        return text;
    }
    static bool good(const ntsim_test::SrbResult& r)
    {
        return r.status == STATUS_SUCCESS && SRB_STATUS(r.srb_status) == SRB_STATUS_SUCCESS;
    }

    // The medium's sectors, from READ CAPACITY.
    uint64_t capacity()
    {
        Bytes data;
        const ntsim_test::SrbResult r =
            disk()->execute({SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, &data, 8);
        if (!good(r) || data.size() < 8)
            return 0;
        return (uint64_t(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3]) + 1;
    }

    // A request of its own (`what`), timed against the bound; while it runs the phase's
    // watch (overdue()) sees it.
    template <typename F>
    void timed(const std::string& what, F request)
    {
        const uint64_t begun = kernel.now();
        uint64_t ticket;
        {
            std::lock_guard<std::mutex> guard(failures_lock_);
            ticket = next_ticket_++;
            pending_[ticket] = {what, begun};
        }
        request();
        {
            std::lock_guard<std::mutex> guard(failures_lock_);
            pending_.erase(ticket);
        }
        if (kernel.now() - begun > kBoundNs)
            fail(what + " took " + std::to_string((kernel.now() - begun) / 1000000) + " ms");
    }
    // A request still running past the bound, in words; empty when there is none.
    std::string overdue()
    {
        std::lock_guard<std::mutex> guard(failures_lock_);
        for (const auto& [ticket, p] : pending_)
            if (kernel.now() - p.second > kBoundNs)
                return p.first + " begun at " + std::to_string(p.second / 1000000) + " ms has not completed";
        return {};
    }

    void pick_range(storm::Random& r, uint64_t* lba, uint32_t* count, uint32_t most)
    {
        const uint64_t sectors = ref_->sectors();
        const uint64_t size = r.below(10);
        *count = uint32_t(size < 5 ? 1 + r.below(16) : size < 8 ? 1 + r.below(256) : 1 + r.below(1024));
        *count = std::min(*count, most);
        switch (r.below(8)) {
        case 5: *lba = sectors - *count; break;                                    // up to the last sector
        case 6: *lba = sectors - *count - std::min<uint64_t>(r.below(64), sectors - *count); break;
        case 7: *lba = r.below(sectors - *count + 1); break;
        default: *lba = r.below(kHot); break;
        }
    }

    // How a read or write reaches the card: through the disk class (split as it splits), as
    // a user's tool sends a buffered or direct pass-through READ(10)/WRITE(10) to the
    // child, or a raw READ/WRITE on the reader's own device (only long ones are taken).
    enum class Route { disk_class, pass_through, pass_through_direct, raw };
    static const char* route_name(Route how)
    {
        static const char* const names[] = {"", "pass-through ", "direct pass-through ", "raw "};
        return names[int(how)];
    }
    static uint32_t most_sectors(Route how) { return how == Route::disk_class ? 1024 : how == Route::raw ? 512 : 16; }
    static constexpr uint32_t kRawLeast = 129; // the reader's device refuses shorter requests

    std::u16string reader_link()
    {
        const std::vector<std::u16string> links = ntsim::io::device_interfaces(pdo(), true);
        return links.empty() ? std::u16string() : links.front();
    }

    // True when the transfer succeeded whole.
    bool transfer(const std::string& what, bool write, Route how, uint64_t lba, uint32_t count, Bytes* data)
    {
        bool ok = false;
        timed(what, [&] {
            if (how == Route::disk_class) {
                ok = good(disk()->transfer(write, lba, count, storm::kSector, data));
                return;
            }
            ntsim_test::UserCaller app;
            if (app.open(how == Route::raw ? reader_link() : disk()->link()) != STATUS_SUCCESS)
                return;
            if (!write)
                data->assign(size_t(count) * storm::kSector, 0);
            if (how == Route::raw) {
                ok = tavrel_storm::raw_transfer(app, write, lba, data);
                return;
            }
            const Bytes cdb = cdb10(write ? SCSIOP_WRITE : SCSIOP_READ, lba, count);
            if (how == Route::pass_through_direct) {
                ok = tavrel_storm::pass_through_direct(app, cdb, write, data);
                return;
            }
            const e2e_sd::Spt s = e2e_sd::pass_through(app, cdb, write ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN,
                                                       count * storm::kSector, write ? *data : Bytes{});
            ok = s.good() && (write || s.data.size() == count * storm::kSector);
            if (!write)
                *data = s.data;
        });
        return ok;
    }

    void pick_for(storm::Random& r, Route how, uint64_t* lba, uint32_t* count)
    {
        pick_range(r, lba, count, most_sectors(how));
        if (how == Route::raw && *count < kRawLeast) {
            *count = kRawLeast;
            *lba = std::min<uint64_t>(*lba, ref_->sectors() - *count);
        }
    }

    void read_op(storm::Random& r, Route how)
    {
        uint64_t lba;
        uint32_t count;
        pick_for(r, how, &lba, &count);
        const std::string what =
            std::string(route_name(how)) + "read of " + std::to_string(lba) + "+" + std::to_string(count);
        const uint32_t token = ref_->begin_read(lba, count);
        Bytes data;
        if (!transfer(what, false, how, lba, count, &data)) {
            ref_->drop_read(token);
            refused_++;
            return;
        }
        checked_++;
        const std::string wrong = ref_->end_read(token, data);
        if (!wrong.empty())
            fail(what + ": " + wrong);
    }

    void write_op(storm::Random& r, Route how)
    {
        uint64_t lba;
        uint32_t count;
        Bytes data;
        uint32_t id = 0;
        do
            pick_for(r, how, &lba, &count);
        while (!ref_->begin_write(lba, count, &data, &id));
        const std::string what = std::string(route_name(how)) + "write " + std::to_string(id) + " of " +
                                 std::to_string(lba) + "+" + std::to_string(count);
        const bool ok = transfer(what, true, how, lba, count, &data);
        ref_->end_write(id, ok);
        (ok ? acknowledged_ : refused_)++;
    }

    // SYNCHRONIZE CACHE; `answer` (when given) gets the answer in short, `deferred` (when
    // given) whether it failed with a deferred write error (a write-back lost before it).
    bool flush(std::string* answer = nullptr, bool* deferred = nullptr)
    {
        const uint64_t since = ref_->begin_flush();
        ntsim_test::SrbResult r;
        timed("SYNCHRONIZE CACHE", [&] {
            r = disk()->execute({SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER,
                                nullptr, 0);
        });
        const bool ok = good(r);
        if (ok)
            ref_->flushed(since);
        if (answer != nullptr)
            *answer = sense_text(r);
        if (deferred != nullptr)
            *deferred = !ok && r.sense.size() > 12 && (r.sense[0] & 0x7F) == 0x71 && (r.sense[2] & 0x0F) == 0x03 &&
                        r.sense[12] == 0x0C;
        return ok;
    }

    static Bytes cdb10(UCHAR op, uint64_t lba, uint32_t count)
    {
        return {op, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, UCHAR(count >> 8),
                UCHAR(count), 0};
    }

    void control_done(bool ok) { (ok ? side_done_ : side_refused_)++; }

    // A request beside the disk class's own reads and writes, drawn from `r`: a direct
    // pass-through or raw read or write, a vendor or shell code, an SFFDISK command.
    void side_request(storm::Random& r)
    {
        const uint64_t kind = r.below(100);
        if (kind < 20)
            return read_op(r, Route::pass_through_direct);
        if (kind < 35)
            return write_op(r, Route::pass_through_direct);
        if (kind < 50)
            return read_op(r, Route::raw);
        if (kind < 62)
            return write_op(r, Route::raw);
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
                control_done(app.open(which == 0 ? reader_link() : disk()->link()) == STATUS_SUCCESS &&
                             NT_SUCCESS(tavrel_storm::shell_code(app, which)));
            });
        } else {
            // SEND_CSD deselects the card around the command; SD_STATUS is an application
            // command with a data phase. A card that is no SD card refuses both.
            const bool csd = r.chance(50);
            timed(csd ? "SFFDISK SEND_CSD" : "SFFDISK SD_STATUS", [&] {
                control_done(app.open(disk()->link()) == STATUS_SUCCESS &&
                             NT_SUCCESS(e2e_sd::sffdisk_command(app, csd ? 9 : 13, csd ? 16 : 64).status));
            });
        }
    }

    // `side` draws the requests beside the disk class's (a stream of its own, so a seed's
    // disk-class requests stay what they were before those were added).
    void caller(storm::Random r, storm::Random side)
    {
        for (unsigned i = 0; i < scenario_.ops; i++) {
            const uint64_t kind = r.below(100);
            if (kind < 38)
                read_op(r, Route::disk_class);
            else if (kind < 72)
                write_op(r, Route::disk_class);
            else if (kind < 82)
                timed("TEST UNIT READY", [&] { test_unit_ready(); });
            else if (kind < 88)
                flush();
            else if (kind < 94)
                read_op(r, Route::pass_through);
            else
                write_op(r, Route::pass_through);
            if (side.chance(scenario_.side_percent))
                side_request(side);
            if (r.chance(50))
                tav_delay_ms(ULONG(1 + r.below(40)));
        }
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

    // The card in the slot's model (the first, or the last exchanged for it).
    hwsim::cards::SdCard& sd_now() { return other_sd_.empty() ? card() : *other_sd_.back(); }
    hwsim::cards::MsCard* ms_now() { return other_ms_.empty() ? stick_.get() : other_ms_.back().get(); }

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
            {
                std::lock_guard<std::recursive_mutex> guard(function().lock());
                card_cache_held = sd_now().cached_blocks() != 0;
                chip().remove_sd();
            }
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
    hwsim::cards::Media& media() { return stick_ ? ms_now()->media() : sd_now().media(); }

    // A reference for the card in the slot, from its capacity; a raw NAND card's unwritten
    // sectors read erased.
    std::unique_ptr<storm::Reference> new_reference()
    {
        return std::make_unique<storm::Reference>(capacity(), nand_ ? 0xFF : 0);
    }

    // What the card's store holds against what the reference allows; empty when it holds.
    // A raw NAND card's data sit behind the driver's own mapping: the card goes out and
    // back in, and the driver, started afresh on it, reads them back.
    std::string check_card()
    {
        if (nand_)
            return check_through_driver();
        return ref_->check_card([&](uint64_t lba, uint32_t count) {
            Bytes bytes(size_t(count) * storm::kSector);
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            media().read(lba * storm::kSector, bytes.data(), bytes.size());
            return bytes;
        });
    }

    std::string check_through_driver()
    {
        card_out();
        if (!wait_for([&] { return !good(test_unit_ready()); }, 10000))
            return "the driver never let the card go";
        card_in();
        if (!ready(10000))
            return "the card put back for the check was not ready: TEST UNIT READY " + sense_text(test_unit_ready());
        // The driver reads runs of sectors; the check asks sector by sector.
        constexpr uint32_t kRun = 64;
        uint64_t held = UINT64_MAX;
        Bytes run;
        bool read_failed = false;
        std::string wrong = ref_->check_card([&](uint64_t lba, uint32_t) {
            if (held == UINT64_MAX || lba < held || lba >= held + kRun) {
                held = lba;
                const uint32_t count = uint32_t(std::min<uint64_t>(kRun, ref_->sectors() - lba));
                if (!transfer("check read of " + std::to_string(lba) + "+" + std::to_string(count), false,
                              Route::disk_class, lba, count, &run))
                    read_failed = true;
                run.resize(size_t(kRun) * storm::kSector, 0);
            }
            const auto at = run.begin() + ptrdiff_t((lba - held) * storm::kSector);
            return Bytes(at, at + storm::kSector);
        });
        return read_failed ? "a read of the check failed; " + wrong : wrong;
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
            fail("the other card was not ready: TEST UNIT READY " + sense_text(test_unit_ready()));
            return;
        }
        ref_ = new_reference();
        if (ref_->sectors() < kHot + 2048)
            fail("READ CAPACITY of the other card failed");
    }

    // A stop or removal the PnP manager queries and then cancels (another driver of the
    // tree refused it), while the callers' requests keep coming.
    void query_and_cancel(UCHAR query, UCHAR cancel)
    {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo());
        const pnp_test::Answer asked = pnp_test::send_pnp(top, query);
        tav_delay_ms(ULONG(1 + asked.status % 7));
        const pnp_test::Answer cancelled = pnp_test::send_pnp(top, cancel);
        ObDereferenceObject(top);
        if (cancelled.status != STATUS_SUCCESS)
            fail("the cancel of a queried " + std::string(query == IRP_MN_QUERY_STOP_DEVICE ? "stop" : "removal") +
                 " failed: " + std::to_string(cancelled.status));
    }

    // The phase's other event while the callers are busy (the card exchange comes later).
    void extra_event(tavrel_storm::Extra e, storm::Random& r)
    {
        using tavrel_storm::Extra;
        tav_delay_ms(ULONG(1 + r.below(300)));
        switch (e) {
        case Extra::hibernate:
        case Extra::fast_startup:
            if (ntsim::power::set_system_state(PowerSystemHibernate, e == Extra::fast_startup ? PowerActionShutdownOff
                                                                                              : PowerActionHibernate) !=
                STATUS_SUCCESS)
                fail("the system did not hibernate");
            tav_delay_ms(ULONG(1 + r.below(2000)));
            if (ntsim::power::set_system_state(PowerSystemWorking) != STATUS_SUCCESS)
                fail("the system did not come back from S4");
            break;
        case Extra::sleep_refused:
            ntsim::power::refuse_next_query(STATUS_UNSUCCESSFUL);
            if (ntsim::power::set_system_state(PowerSystemSleeping3) == STATUS_SUCCESS)
                fail("the system slept although a driver refused");
            break;
        case Extra::d3_fails:
            ntsim::power::fail_device_power(PowerDeviceD3, STATUS_UNSUCCESSFUL);
            break;
        case Extra::query_stop: query_and_cancel(IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE); break;
        case Extra::query_remove: query_and_cancel(IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE); break;
        default: break;
        }
    }

    // The storm's end for a reader its scenario removes: once the reader idled for the
    // scenario's time (into runtime D3, or on the way there), or a few milliseconds after
    // its power request into runtime D3 began, the PnP manager removes it in order or it
    // goes away at once. What was acknowledged must be on the card (a
    // surprise removal may lose what a write-back cache held); the take-down's verifier
    // then sees whether the driver gave everything back.
    void end_reader()
    {
        using tavrel_storm::Ending;
        if (scenario_.ending_in_transition) {
            for (ULONG waited = 0; waited < 10000 && !(ext()->nPowerAction != 0 && ext()->DevPower == PowerDeviceD0);
                 waited++)
                tav_delay_ms(1);
            tav_delay_ms(scenario_.ending_transition_ms);
        } else {
            tav_delay_ms(scenario_.ending_delay_ms);
        }
        if (scenario_.ending == Ending::removal) {
            if (ntsim::pnp::remove(pdo()) != STATUS_SUCCESS)
                fail("the reader's orderly removal failed");
        } else {
            {
                std::lock_guard<std::recursive_mutex> guard(function().lock());
                if (scenario_.cache || (!stick_ && !nand_ && sd_now().cached_blocks() != 0))
                    ref_->card_lost();
            }
            ntsim::pnp::surprise_remove(pdo());
        }
        ntsim::pnp::wait_idle();
        if (nand_)
            return; // with the reader gone no driver reads a raw NAND card; the last check read it
        const std::string wrong = check_card();
        if (!wrong.empty())
            fail("after the reader's removal: " + wrong);
    }

    // Every virtual second while the storm runs: a request past the bound (a caller's, or
    // one of the storm's own) fails the seed, and the replay line goes out at once, since
    // the hung request keeps its thread and the take-down may wait for it.
    std::atomic<bool> hung_{false}, watch_stop_{false};
    void watch()
    {
        while (!watch_stop_ && !hung_) {
            tav_delay_ms(1000);
            const std::string late = overdue();
            if (late.empty())
                continue;
            fail(late);
            std::cerr << "storm seed " << scenario_.seed << ": " << late << "; replay: " << replay_line(scenario_.seed)
                      << std::endl;
            hung_ = true;
        }
    }
    // TEST UNIT READY until the medium is ready (at most `ms`), watched as every request is.
    bool ready(ULONG ms)
    {
        bool ok = false;
        timed("TEST UNIT READY until ready", [&] { ok = wait_ready(ms); });
        return ok;
    }

    void storm()
    {
        PKTHREAD watcher = kernel.start_thread("watch", [this] { watch(); });
        storm_phases();
        watch_stop_ = true;
        KeWaitForSingleObject(watcher, Executive, KernelMode, FALSE, nullptr);
    }

    void storm_phases()
    {
        if (!ready(10000)) {
            fail("the card never became ready");
            return;
        }
        ref_ = new_reference();
        if (ref_->sectors() < kHot + 2048) {
            fail("READ CAPACITY failed");
            return;
        }
        storm::Random r(scenario_.seed ^ 0x5707);
        storm::Random extra_random(scenario_.seed ^ 0xE7E7);
        for (size_t phase = 0; phase < scenario_.phases.size() && !failed(); phase++) {
            const Event e = scenario_.phases[phase];
            std::vector<PKTHREAD> threads;
            for (unsigned c = 0; c < scenario_.callers; c++) {
                storm::Random own = r.fork(phase * 16 + c);
                storm::Random side(scenario_.seed ^ (0x51DE0000ull + phase * 16 + c) * 0x9E3779B97F4A7C15ull);
                threads.push_back(kernel.start_thread("caller", [this, own, side] { caller(own, side); }));
            }
            event(e, r);
            const tavrel_storm::Extra extra = scenario_.extras[phase];
            const size_t d3_failures = ntsim::power::failed_device_power();
            extra_event(extra, extra_random);
            for (PKTHREAD t : threads) {
                LARGE_INTEGER second;
                second.QuadPart = -10 * 1000 * 1000;
                while (KeWaitForSingleObject(t, Executive, KernelMode, FALSE, &second) == STATUS_TIMEOUT)
                    if (hung_)
                        return; // the hung request keeps its caller; the watch said so
            }
            // A reader whose power request into runtime D3 failed in this phase may stay in D0.
            const bool d3_refused = extra == tavrel_storm::Extra::d3_fails && ntsim::power::failed_device_power() != d3_failures;
            if ((e == Event::idle || e == Event::idle_card_out) && !d3_refused &&
                !wait_for([&] { return ext()->DevPower == PowerDeviceD3; }, 30000))
                fail("an idle reader did not reach runtime D3");
            if (e == Event::idle_card_out) {
                card_out();
                tav_delay_ms(ULONG(1 + r.below(3000)));
                card_in();
            }
            if (tavrel_storm::takes_card_out(e)) {
                if (!ready(10000)) {
                    const ntsim_test::SrbResult t = test_unit_ready();
                    fail("the card put back was not ready again: TEST UNIT READY " + sense_text(t) + ", reader in D" +
                         std::to_string(int(ext()->DevPower) - 1));
                }
                else if (scenario_.cache)
                    ref_->card_lost(); // what the cache held when the card went may be gone
                ref_->cache_may_drop(false);
            }
            if (extra == tavrel_storm::Extra::d3_fails)
                ntsim::power::fail_device_power(PowerDeviceD3, STATUS_UNSUCCESSFUL, 0);
            if (tavrel_storm::exchanges(extra) && !failed())
                exchange_card(extra == tavrel_storm::Extra::exchange_in_sleep, extra_random);
        }
        if (failed())
            return;
        // A fresh request works, the writes go to the card, and the card holds what it may.
        if (!ready(10000))
            fail("the reader does not serve at the end");
        // Whether a write-back failed with the card that left depends on how the callers'
        // requests met (a set written back before the card went, or after): the deferred
        // error that reports such a loss, once, is allowed when no request took it before.
        std::string answer;
        bool deferred = false;
        bool flushed = flush(&answer, &deferred);
        if (!flushed && deferred && cache_lost_)
            flushed = flush(&answer);
        if (!flushed)
            fail("the last SYNCHRONIZE CACHE failed: " + answer);
        storm::Random last(scenario_.seed ^ 0xE0D);
        read_op(last, Route::disk_class);
        const std::string wrong = check_card();
        if (!wrong.empty())
            fail(wrong);
        if (scenario_.ending != tavrel_storm::Ending::none && !failed())
            end_reader();
    }
};

// One seed: its scenario, its verdict, and the replay line when it failed.
bool run_seed(uint64_t seed)
{
    const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    std::string described;
    {
        StormRun run(seed);
        run.go();
        described = run.summary();
    }
    const bool ok = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == before;
    if (ok)
        std::cerr << "storm seed " << seed << ": " << described << std::endl;
    else
        std::cerr << "storm seed " << seed << " failed (" << described << "); replay: " << replay_line(seed)
                  << std::endl;
    return ok;
}

// Seeds CI runs: a spread over the chip and card kinds, the cache and queueing, and the events;
// the second row swaps UHS-I cards on kc32/kc53 in runtime D3 and in S3; the third takes a
// card out and back in on kc41a and kc51 with D3 card detection while callers keep the
// reader busy (the card put back was never identified again); 3021: kc61b whose runtime-D3
// request the bus failed (3109: the reader then never served again); the fourth row: a
// kc41 Memory Stick pulled during its reset before a fast start-up (5060), a kc32 read
// between a card interrupt and the polling pass (7029), a kc32 A2 card exchanged between
// two passes (7138), a kc51 UHS-II card pulled while the driver's cache held a run (6080),
// a kc32 A2 card pulled and put back while it was being identified, whose queued writes
// ran before the pass released it and were lost with its cache (8273, 8491).
// The last row: the raw NAND kinds, xD on the test chip (13, 25, 211) and legacy Memory
// Sticks (18, 685); all but 13 end by a surprise removal with the card in use (its
// translation tables were never given back); 1458: an xD card exchanged for a blank one
// between two polling passes, written at once through the old card's tables; 30687: an xD
// card pulled and put back inside a write, whose lookup left a ring block carrying the
// logical block, merged over the write's data at the next table build.
const uint64_t kFixedSeeds[] = {1,  2,  3,  4,  5,  8,  14, 17, 20, 32, 39, 54, 59, 1278, 2675,
                                9,  16, 24, 34, 40, 46, 47, 51,
                                1057, 1074, 2229, 2268, 3021, 3109,
                                5060, 7029, 7138, 6080, 8273, 8491,
                                13, 25, 211, 18, 685, 1458, 30687};

class TavrelStormSeeds : public ::testing::TestWithParam<uint64_t> {};

TEST_P(TavrelStormSeeds, Holds) { run_seed(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fixed, TavrelStormSeeds, ::testing::ValuesIn(kFixedSeeds),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

// The long run: STORM_COUNT seeds from STORM_SEED (1 when unset), each a test of its own
// (TavrelStormLong.seed_<n>), registered only when a count is given.
class TavrelStormLong : public ::testing::Test {
public:
    explicit TavrelStormLong(uint64_t seed) : seed_(seed) {}
    void TestBody() override { run_seed(seed_); }

private:
    uint64_t seed_;
};

const bool long_run_registered = [] {
    const char* count = std::getenv("STORM_COUNT");
    if (count == nullptr)
        return false;
    const char* first = std::getenv("STORM_SEED");
    const uint64_t seed = first != nullptr ? std::strtoull(first, nullptr, 0) : 1;
    for (uint64_t i = 0, n = std::strtoull(count, nullptr, 0); i < n; i++)
        ::testing::RegisterTest("TavrelStormLong", ("seed_" + std::to_string(seed + i)).c_str(), nullptr, nullptr,
                                __FILE__, __LINE__, [s = seed + i]() -> ::testing::Test* { return new TavrelStormLong(s); });
    return true;
}();

} // namespace
