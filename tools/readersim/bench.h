// Throughput in virtual time: sequential 1 MiB reads and writes through the child disk at
// each bus mode a kc reader offers, against the lower of the bus's limit at the clock the
// driver chose and the card's own limit.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "options.h"

namespace readersim {

// The chips bench measures: the one --chip names, else every chip readersim offers. False
// with the reason when the command line gives an option bench does not use (it brings
// its own cards) or an unknown chip.
bool bench_chips(const Options& options, std::vector<std::string>* chips, std::string* error);

// Runs one session per chip and mode and prints a table per chip; false with the reason
// in `error` when a mode's card could not be identified or a transfer failed.
bool run_bench(const std::vector<std::string>& chips, std::ostream& out, std::string* error);

} // namespace readersim
