#include "bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <hwsim/cards/electrical.h>

#include "bench_random.h"
#include "card_info.h"
#include "disk_io.h"
#include "reader_setup.h"
#include "session.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"

namespace readersim {

namespace {

using hwsim::cards::media_read_time;
using hwsim::cards::media_write_time;

constexpr ULONG MIB_SECTORS = 2048; // one request
constexpr unsigned REQUESTS = 8;

// The options bench takes; it brings its own cards, so the card options do not apply.
const char* const honoured_options[] = {"--chip"};

struct bench_mode {
    const char* card;
    uint8_t device_type; // eMMC DEVICE_TYPE to offer instead of the card's; 0 keeps it
    ULONG speed_prior;   // SdSpeedPrior; 0 keeps the chip's
    bool mmc;            // an MMC card: the reader is told to take MMC cards (SupportMMC = 1)
    ULONG capability;    // the reader's mode bit the row measures; 0: every reader has it
};

constexpr ULONG CAP_DDR200 = 0x1000;

const bench_mode modes[] = {
    {"sdsc-v1", 0, 0, false, 0},          {"sdhc", 0, 0, false, 0},  {"uhs-sdr50", 0, 0, false, 0},
    {"uhs-sdr104", 0, 0, false, 0},       {"uhs-ddr50", 0, 0x01020304, false, 0},
    {"uhs-ddr200", 0, 0, false, CAP_DDR200}, {"mmc3", 0, 0, true, 0}, {"emmc4", 0x03, 0, true, 0},
    {"emmc4", 0, 0, true, 0},
};

// Bytes per virtual second in one direction.
struct rates {
    double bus = 0;    // 512-byte blocks back to back at the clock used
    double card = 0;   // what the card itself sustains; 0: nothing below the bus
    double driver = 0; // what the driver reached

    double lower() const { return card > 0 ? std::min(bus, card) : bus; }
};

struct result {
    std::string mode;
    hwsim::cards::BusConditions bus;
    bool sd = true;
    rates read, write;
    uint64_t virtual_ns = 0;
    bool offered = true; // false: the reader has not the row's mode, nothing was measured
};

// Sequential 1 MiB requests from LBA 0; bytes per virtual second, or 0 after a failure.
double sequential(Session& s, bool write)
{
    uint64_t ns = 0;
    std::vector<UCHAR> data(size_t(MIB_SECTORS) * SECTOR, 0x5A);
    for (unsigned i = 0; i < REQUESTS; i++) {
        const uint64_t lba = uint64_t(i) * MIB_SECTORS;
        const uint64_t start = s.now_ns();
        const bool ok = write ? write_sectors(s.disk(), lba, data) : read_sectors(s.disk(), lba, MIB_SECTORS, &data);
        ns += s.now_ns() - start;
        if (!ok)
            return 0;
    }
    return double(REQUESTS) * MIB_SECTORS * SECTOR * 1e9 / double(ns);
}

// What the card takes of the bench's writes from a host that sends every block back to
// back at this bus, until it has taken the last one.
double card_write_rate(const hwsim::cards::CardProfile& card, const hwsim::cards::BusConditions& bus)
{
    const uint64_t bytes = uint64_t(REQUESTS) * MIB_SECTORS * SECTOR;
    const hwsim::Nanoseconds time = streamed_write_time(card.write, 0, bytes, media_write_time(bus));
    return double(bytes) * 1e9 / double(time);
}

bool measure(const std::string& chip, const bench_mode& m, result* out, std::string* error)
{
    Options o;
    o.chip = chip;
    o.card = m.card;
    ReaderSetup setup;
    std::string notice; // the built-in cards need no rounding
    if (!make_reader_setup(o, &setup, error, &notice))
        return false;
    if (m.device_type != 0)
        setup.profile.ext_csd[hwsim::cards::ext_csd::kDeviceType] = m.device_type;
    // kc53's own settings leave MMC out (its straps may add it); the MMC rows measure the
    // reader with MMC allowed, on every chip alike.
    if (m.mmc)
        setup.params.push_back({"SupportMMC", 1});
    if (m.speed_prior != 0)
        setup.configure = [&](cr* c) { c->option.SdSpeedPrior = m.speed_prior; };
    return bench_session(std::move(setup), m.card, error, [&](Session& s) {
        if (m.capability != 0 && !(s.core()->cm->group.capability & m.capability)) {
            out->offered = false;
            return true;
        }
        out->mode = mode_name(s.core());
        out->bus = s.card().conditions();
        out->sd = s.card().profile().is_sd();
        out->read = {512e9 / double(media_read_time(out->bus)), 0, sequential(s, false)};
        out->write = {512e9 / double(media_write_time(out->bus)), card_write_rate(s.card().profile(), out->bus),
                      sequential(s, true)};
        out->virtual_ns = s.now_ns();
        if (out->read.driver > 0 && out->write.driver > 0)
            return true;
        *error = std::string("a transfer of the ") + m.card + " card failed";
        return false;
    });
}

void print_direction(std::ostream& out, const char* lead, const char* dir, const rates& r)
{
    char card[16] = "-";
    if (r.card > 0)
        std::snprintf(card, sizeof card, "%.2f", r.card / 1e6);
    char line[200];
    std::snprintf(line, sizeof line, "%-52s %-6s %9.2f %10s %12.2f %8.1f%%\n", lead, dir, r.bus / 1e6, card,
                  r.driver / 1e6, 100 * r.driver / r.lower());
    out << line;
}

// One chip's table; false at the first mode that fails.
bool bench_chip(const std::string& chip, std::ostream& out, std::string* error)
{
    char line[200];
    std::snprintf(line, sizeof line, "%s: %u sequential requests of 1 MiB each way from LBA 0\n", chip.c_str(), REQUESTS);
    out << line;
    std::snprintf(line, sizeof line, "%-18s %-11s %-21s %-6s %9s %10s %12s %9s\n", "mode", "card", "bus", "", "bus MB/s",
                  "card MB/s", "driver MB/s", "of lower");
    out << line;
    const auto host_start = std::chrono::steady_clock::now();
    uint64_t virtual_ns = 0;
    for (const bench_mode& m : modes) {
        result r;
        if (!measure(chip, m, &r, error))
            return false;
        if (!r.offered)
            continue;
        virtual_ns += r.virtual_ns;
        char bus[40];
        std::snprintf(bus, sizeof bus, "%u-bit %.1f MHz of %u", r.bus.width, r.bus.clock_hz / 1e6,
                      hwsim::cards::mode_clock_limit(r.bus.timing, r.sd) / 1'000'000);
        char lead[80];
        std::snprintf(lead, sizeof lead, "%-18s %-11s %-21s", r.mode.c_str(), m.card, bus);
        print_direction(out, lead, "read", r.read);
        print_direction(out, "", "write", r.write);
    }
    const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    const double virtual_s = double(virtual_ns) / 1e9;
    std::snprintf(line, sizeof line, "%s: %.2f s of host time for %.2f virtual seconds, %.2f s per virtual second\n\n",
                  chip.c_str(), host_s, virtual_s, host_s / virtual_s);
    out << line;
    return true;
}

} // namespace

bool bench_session(ReaderSetup setup, const std::string& card, std::string* error,
                   const std::function<bool(Session&)>& body)
{
    Session s(std::move(setup));
    bool ok = false;
    const bool clean = s.run([&] {
        std::string why;
        if (!s.wait_ready(&why)) {
            *error = "the " + card + " card failed identification: " + why;
            return;
        }
        ok = body(s);
    });
    if (!clean && ok) {
        *error = "the simulated kernel reported findings";
        ok = false;
    }
    return ok;
}

bool bench_chips(const Options& o, std::vector<std::string>* chips, std::string* error)
{
    bool chip_given = false;
    for (const std::string& option : o.given) {
        if (std::find(std::begin(honoured_options), std::end(honoured_options), option) == std::end(honoured_options)) {
            *error = "bench measures its own cards on every chip and takes only --chip, not " + option;
            return false;
        }
        chip_given |= option == "--chip";
    }
    const std::vector<std::string> all = chip_names();
    if (!chip_given) {
        *chips = all;
        return true;
    }
    if (std::find(all.begin(), all.end(), o.chip) == all.end()) {
        *error = "unknown chip \"" + o.chip + "\" (" + chip_list() + ")";
        return false;
    }
    *chips = {o.chip};
    return true;
}

bool run_bench(const std::vector<std::string>& chips, std::ostream& out, std::string* error)
{
    for (const std::string& chip : chips)
        if (!bench_chip(chip, out, error) || !bench_random_iops(chip, out, error))
            return false;
    out << "MB/s = 10^6 bytes per virtual second. bus: 512-byte blocks back to back at the clock the driver\n"
           "chose (after \"of\": the mode's maximum in MHz). card: what the card takes of these writes from a\n"
           "host that sends them back to back at that clock (reads: no limit below the bus). of lower: the\n"
           "driver's rate against the lower of the two. MMC rows run with SupportMMC = 1 (kc53 takes MMC\n"
           "cards only when told to).\n"
           "IOPS = requests per virtual second. plain: without command queueing; queued: with it (and the\n"
           "card's cache). card IOPS: what the card model delivers with the callers' tasks in its queue\n"
           "(their latencies overlapped, their data back to back on the bus); of card: queued against it.\n";
    return true;
}

} // namespace readersim
