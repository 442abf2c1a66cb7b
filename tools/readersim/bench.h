// Throughput in virtual time: sequential 1 MiB reads and writes through the child disk at
// each bus mode the kc31 reader offers, against the mode's bus limit.
#pragma once

#include <ostream>
#include <string>

namespace readersim {

// Runs one session per mode and prints a line each; false with the reason in `error`
// when a mode's card could not be identified or a transfer failed.
bool run_bench(std::ostream& out, std::string* error);

} // namespace readersim
