#include "bench.h"

#include <cstdio>

#include <hwsim/cards/electrical.h>

#include "card_info.h"
#include "disk_io.h"
#include "session.h"
#include "tavrel/core/cr.h"

namespace readersim {

namespace {

constexpr ULONG MIB_SECTORS = 2048; // one request
constexpr unsigned REQUESTS = 8;

struct bench_mode {
    const char* card;
    uint8_t device_type; // eMMC DEVICE_TYPE to offer instead of the card's; 0 keeps it
    ULONG speed_prior;   // SdSpeedPrior; 0 keeps the chip's
};

const bench_mode modes[] = {
    {"sdsc-v1", 0, 0},    {"sdhc", 0, 0},       {"uhs-sdr50", 0, 0}, {"uhs-sdr104", 0, 0},
    {"uhs-ddr50", 0, 0x01020304},                {"mmc3", 0, 0},      {"emmc4", 0x03, 0},
    {"emmc4", 0, 0},
};

// Bytes per second the bus carries at the mode's full clock.
double bus_limit(const hwsim::cards::BusConditions& bus)
{
    const bool ddr = bus.timing == hwsim::cards::Timing::Ddr50 || bus.timing == hwsim::cards::Timing::Ddr200;
    return double(hwsim::cards::mode_clock_limit(bus.timing)) * bus.width / 8 * (ddr ? 2 : 1);
}

struct result {
    std::string mode;
    hwsim::cards::BusConditions bus;
    double read = 0, written = 0; // bytes per second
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

bool measure(const bench_mode& m, result* out, std::string* error)
{
    ReaderSetup setup;
    if (!hwsim::cards::builtin_profile(m.card, &setup.profile)) {
        *error = std::string("no built-in card ") + m.card;
        return false;
    }
    if (m.device_type != 0)
        setup.profile.ext_csd[hwsim::cards::ext_csd::kDeviceType] = m.device_type;
    if (m.speed_prior != 0)
        setup.configure = [&](cr* c) { c->option.SdSpeedPrior = m.speed_prior; };
    Session s(std::move(setup));
    bool ok = false;
    const bool clean = s.run([&] {
        std::string why;
        if (!s.wait_ready(&why)) {
            *error = std::string("the ") + m.card + " card failed identification: " + why;
            return;
        }
        out->mode = mode_name(s.core());
        out->bus = s.card().conditions();
        out->read = sequential(s, false);
        out->written = sequential(s, true);
        ok = out->read > 0 && out->written > 0;
        if (!ok)
            *error = std::string("a transfer of the ") + m.card + " card failed";
    });
    if (!clean && ok) {
        *error = "the simulated kernel reported findings";
        ok = false;
    }
    return ok;
}

} // namespace

bool run_bench(std::ostream& out, std::string* error)
{
    char line[160];
    std::snprintf(line, sizeof line, "%-18s %-11s %-20s %12s %9s %12s %9s\n", "mode", "card", "bus", "read MB/s",
                  "of limit", "write MB/s", "of limit");
    out << line;
    for (const bench_mode& m : modes) {
        result r;
        if (!measure(m, &r, error))
            return false;
        const double limit = bus_limit(r.bus);
        char bus[32];
        std::snprintf(bus, sizeof bus, "%u-bit %.1f MHz", r.bus.width, r.bus.clock_hz / 1e6);
        std::snprintf(line, sizeof line, "%-18s %-11s %-20s %12.2f %8.0f%% %12.2f %8.0f%%\n", r.mode.c_str(), m.card,
                      bus, r.read / 1e6, 100 * r.read / limit, r.written / 1e6, 100 * r.written / limit);
        out << line;
    }
    out << "MB/s = 10^6 bytes per virtual second; the limit is the mode's bus rate at its full clock.\n";
    return true;
}

} // namespace readersim
