// What else befalls a reader in a storm's phase beside the phase's own event, the same
// for every driver's storm: another driver refuses a sleep; the bus fails the reader's
// next D3 request; the PnP manager queries a stop or the removal and cancels it (another
// driver of the tree refused). And how a storm may end the reader once its last checks
// hold: removed in order, or gone by surprise, after some idle time, so that the verifier
// at the take-down sees whether the driver gave everything back. Each draws from a stream
// of its own, so that a seed's other draws stay as they were.
#pragma once

#include <string>
#include <vector>

#include <nt/kernel.h>

#include "storm_random.h"

namespace storm {

enum class Side { none, sleep_refused, d3_fails, query_stop, query_remove };
enum class Ending { none, removal, surprise_removal };

// A side event for each of `phases` phases (half of them none), and the ending, from
// the seed's own stream.
struct SideDraw {
    std::vector<Side> sides;
    Ending ending = Ending::none;
    unsigned ending_idle_ms = 0; // idle time before the ending's removal
    SideDraw(uint64_t seed, size_t phases);
    // " [<side>]" for a phase's side event (empty for none), ", ends by ..." for the ending.
    static std::string name(Side s);
    std::string describe_ending() const;
};

// The phase's side event on the reader whose PCI function is `pdo`, while the callers
// send; empty, or what went wrong. The D3 failure stays armed until side_done().
std::string side_event(Side side, PDEVICE_OBJECT pdo, Random& r);
// The phase is over: a D3 failure still armed is taken back. True when the reader's D3
// request failed since `d3_failures_before` (ntsim::power::failed_device_power() at the
// phase's start): an idle reader may then stay in D0.
bool side_done(Side side, size_t d3_failures_before);

// The ending's removal of the reader whose PCI function is `pdo` (orderly or by
// surprise), and the PnP manager's work after it; empty, or what went wrong.
std::string remove_reader(Ending ending, PDEVICE_OBJECT pdo);
// remove_reader() once the reader idled as drawn.
std::string end_reader(const SideDraw& draw, PDEVICE_OBJECT pdo);

// The ending that comes while callers still send, as when a user ejects or pulls the
// reader during a copy: once the storm's phases are done, the callers of one more phase
// begin, and `delay_ms` later the reader is removed in order (the PnP manager queries the
// removal first; a driver may refuse it, and the storm then ends as before) or goes by
// surprise. Drawn from a stream of its own, and only for a seed whose ending (`drawn`) is
// none, so that every seed keeps its other draws and its ending.
struct BusyRemoval {
    Ending ending = Ending::none;
    unsigned delay_ms = 0;
    BusyRemoval() = default;
    BusyRemoval(uint64_t seed, Ending drawn);
    // ", ends by <removal> <n> ms into a busy phase", or empty.
    std::string describe() const;
};
// The busy ending's removal of the reader whose PCI function is `pdo`: as remove_reader(),
// except that an orderly removal whose query a driver refused is no failure: *refused
// then says so, and the reader stays.
std::string remove_busy_reader(Ending ending, PDEVICE_OBJECT pdo, bool* refused);

} // namespace storm
