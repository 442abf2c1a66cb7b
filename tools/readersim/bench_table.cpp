#include "bench_table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <hwsim/cards/electrical.h>
#include <hwsim/cards/programming.h>
#include <hwsim/cards/uhs2_timing.h>

#include "bench.h"
#include "card_info.h"
#include "disk_io.h"
#include "reader_setup.h"
#include "session.h"

namespace readersim {

namespace {

using hwsim::cards::media_read_time;
using hwsim::cards::media_write_time;

constexpr ULONG MIB_SECTORS = 2048; // one request
constexpr unsigned REQUESTS = 8;

// The options bench takes; it brings its own cards, so the card options do not apply.
const char* const honoured_options[] = {"--chip"};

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

// The same over the UHS-II lanes: blocks back to back at the link's payload limit.
double card_write_rate(const hwsim::cards::CardProfile& card, const hwsim::cards::Uhs2LaneSetup& lanes)
{
    const uint64_t bytes = uint64_t(REQUESTS) * MIB_SECTORS * SECTOR;
    const hwsim::Nanoseconds block = hwsim::Nanoseconds(512e9 / hwsim::cards::uhs2_payload_limit(lanes));
    return double(bytes) * 1e9 / double(streamed_write_time(card.write, 0, bytes, block));
}


// Bytes per virtual second in one direction.
struct bench_rates {
    double bus = 0;    // 512-byte blocks back to back at the clock used
    double card = 0;   // what the card itself sustains; 0: nothing below the bus
    double driver = 0; // what the driver reached

    double lower() const { return card > 0 ? std::min(bus, card) : bus; }
};

struct bench_result {
    std::string mode;
    hwsim::cards::BusConditions bus;
    uint32_t limit_hz = 0; // the highest clock of the card's mode (SD, MMC) or of the card (Memory Stick)
    bool uhs2 = false;
    hwsim::cards::Uhs2LaneSetup lanes; // the UHS-II link's, with the duplex of the data
    bench_rates read, write;
    uint64_t virtual_ns = 0;
    double host_s = 0;   // host time the row's session took, identification included
    bool offered = true; // false: the reader has not the row's mode, nothing was measured
    std::string bus_text; // a raw NAND card's bus in words (instead of `bus`)
};

// `host` (the row's host time and ratio, on its first line) ends the line.
void print_direction(std::ostream& out, const char* lead, const char* dir, const bench_rates& r, const char* host)
{
    char card[16] = "-";
    if (r.card > 0)
        std::snprintf(card, sizeof card, "%.2f", r.card / 1e6);
    char line[240];
    std::snprintf(line, sizeof line, "%-52s %-6s %9.2f %10s %12.2f %8.1f%%%s\n", lead, dir, r.bus / 1e6, card,
                  r.driver / 1e6, 100 * r.driver / r.lower(), host);
    out << line;
}


// Reads one sector of every card block the run covers, untimed. A driver that builds a
// segment's (zone's) tables at the segment's first access, or gives a logical block that
// has none a block of its own, does it here, once: that is a mount cost, not throughput,
// and stays out of the timed requests.
bool touch_run(Session& s, unsigned block_sectors)
{
    std::vector<UCHAR> sector;
    for (uint64_t lba = 0; lba < uint64_t(REQUESTS) * MIB_SECTORS; lba += block_sectors)
        if (!read_sectors(s.disk(), lba, 1, &sector))
            return false;
    return true;
}

// A raw NAND card: its bus and page times against the driver's rate.
bool bench_nand_session(Session& s, bench_result* out)
{
    const NandCard::Rates r = s.nand()->rates();
    out->mode = s.nand()->mode();
    out->bus_text = s.nand()->bus_text();
    if (!touch_run(s, s.nand()->block_sectors()))
        return false;
    // Writes first, then reads of what they wrote.
    out->write = {r.bus, r.card_write, sequential(s, true)};
    out->read = {r.bus, r.card_read, sequential(s, false)};
    out->virtual_ns = s.now_ns();
    return out->read.driver > 0 && out->write.driver > 0;
}

// A Memory Stick: the bus moves a 512-byte page in the card model's bus time at the width
// and clock the driver chose; the card reads or programs a page in its own page times.
bool bench_ms_session(Session& s, bench_result* out)
{
    const hwsim::cards::MsCard& ms = *s.ms_card();
    out->mode = mode_name(s);
    out->bus = s.bus_conditions();
    out->limit_hz = ms.profile().max_clock_hz;
    const double bus = 512e9 / double(ms.bus_time(SECTOR));
    out->read = {bus, 512e9 / double(ms.profile().page_read), sequential(s, false)};
    out->write = {bus, 512e9 / double(ms.profile().page_write), sequential(s, true)};
    out->virtual_ns = s.now_ns();
    return out->read.driver > 0 && out->write.driver > 0;
}

bool measure_rates(Session& s, bench_result* out)
{
    if (s.nand() != nullptr)
        return bench_nand_session(s, out);
    if (s.addresses_ms())
        return bench_ms_session(s, out);
    out->mode = mode_name(s);
    out->bus = s.transfer_bus();
    // The highest clock of the access mode the card was switched to, for its family (SD or
    // MMC): the host's sampling timing may be another mode's at the same clock.
    out->limit_hz = hwsim::cards::mode_clock_limit(s.card().mode(), s.card().profile().is_sd());
    out->uhs2 = uhs2_lanes(s, &out->lanes);
    // The card's own read rate, when it has one below the bus's.
    const hwsim::Nanoseconds block_read = s.card().profile().block_read;
    const double card_read = block_read ? 512e9 / double(block_read) : 0;
    if (out->uhs2) {
        const double limit = hwsim::cards::uhs2_payload_limit(out->lanes);
        out->read = {limit, card_read, sequential(s, false)};
        out->write = {limit, card_write_rate(s.card().profile(), out->lanes), sequential(s, true)};
    } else {
        out->read = {512e9 / double(media_read_time(out->bus)), card_read, sequential(s, false)};
        out->write = {512e9 / double(media_write_time(out->bus)), card_write_rate(s.card().profile(), out->bus),
                      sequential(s, true)};
    }
    out->virtual_ns = s.now_ns();
    return out->read.driver > 0 && out->write.driver > 0;
}

void bench_header(const std::string& chip, std::ostream& out)
{
    char line[200];
    std::snprintf(line, sizeof line, "%s: %u sequential requests of 1 MiB each way from LBA 0\n", chip.c_str(), REQUESTS);
    out << line;
    std::snprintf(line, sizeof line, "%-18s %-11s %-21s %-6s %9s %10s %12s %9s %s\n", "mode", "card", "bus", "", "bus MB/s",
                  "card MB/s", "driver MB/s", "of lower", host_columns_header());
    out << line;
}

void bench_row(std::ostream& out, const bench_result& r, const char* card)
{
    char bus[40];
    if (r.uhs2)
        std::snprintf(bus, sizeof bus, "%.2f Gbit/s N_FCU %u", hwsim::cards::uhs2_lane_mbps(r.lanes.range) / 1000.0,
                      r.lanes.n_fcu);
    else
        std::snprintf(bus, sizeof bus, "%u-bit %.1f MHz of %u", r.bus.width, r.bus.clock_hz / 1e6,
                      r.limit_hz / 1'000'000);
    if (!r.bus_text.empty())
        std::snprintf(bus, sizeof bus, "%s", r.bus_text.c_str());
    char lead[80];
    std::snprintf(lead, sizeof lead, "%-18s %-11s %-21s", r.mode.c_str(), card, bus);
    const std::string host = host_columns(r.host_s, r.virtual_ns);
    print_direction(out, lead, "read", r.read, host.c_str());
    print_direction(out, "", "write", r.write, "");
}

void bench_footer(const std::string& chip, std::ostream& out, double host_s, uint64_t virtual_ns)
{
    const double virtual_s = double(virtual_ns) / 1e9;
    char line[200];
    std::snprintf(line, sizeof line, "%s: %.2f s of host time for %.2f virtual seconds, %.2f s per virtual second\n\n",
                  chip.c_str(), host_s, virtual_s, host_s / virtual_s);
    out << line;
}

bool measure(const std::string& chip, const bench_row_spec& row, bench_result* out, std::string* error)
{
    Options o;
    o.chip = chip;
    o.card = row.card;
    ReaderSetup setup;
    std::string notice; // the built-in cards need no rounding
    if (!make_reader_setup(o, &setup, error, &notice))
        return false;
    if (row.prepare)
        row.prepare(&setup);
    return bench_session(std::move(setup), row.card, error, [&](Session& s) {
        if (row.offered && !row.offered(s)) {
            out->offered = false;
            return true;
        }
        if (measure_rates(s, out))
            return true;
        *error = std::string("a transfer of the ") + row.card + " card failed";
        return false;
    });
}

} // namespace

const char* host_columns_header() { return "   host s  virt/wall"; }

std::string host_columns(double host_s, uint64_t virtual_ns)
{
    char text[40];
    std::snprintf(text, sizeof text, " %8.2f %10.2f", host_s, host_s > 0 ? double(virtual_ns) / 1e9 / host_s : 0.0);
    return text;
}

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

bool bench_table(const std::string& chip, const std::vector<bench_row_spec>& rows, std::ostream& out,
                 std::string* error)
{
    bench_header(chip, out);
    const auto host_start = std::chrono::steady_clock::now();
    uint64_t virtual_ns = 0;
    for (const bench_row_spec& row : rows) {
        bench_result r;
        const auto row_start = std::chrono::steady_clock::now();
        if (!measure(chip, row, &r, error))
            return false;
        r.host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - row_start).count();
        if (!r.offered)
            continue;
        virtual_ns += r.virtual_ns;
        bench_row(out, r, row.card);
    }
    const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    bench_footer(chip, out, host_s, virtual_ns);
    return true;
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
        if (!bench_chip(chip, out, error))
            return false;
    out << "MB/s = 10^6 bytes per virtual second. bus: 512-byte blocks back to back at the clock the driver\n"
           "chose (after \"of\": the mode's maximum in MHz). card: what the card takes of these writes from a\n"
           "host that sends them back to back at that clock; reads: the card's own read rate (the UHS-II\n"
           "cards'), else no limit below the bus. of lower: the driver's rate against the lower of the two."
        << bench_note() << "\n";
    return true;
}


} // namespace readersim
