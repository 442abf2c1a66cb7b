// Orlune on a simulated pq reader, for the 32-bit readersim: the machine with
// the chip below a root port, the driver started on it and the stand-in disk
// class driver above its child.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <hwsim/pq/profile.h>

namespace readersim::pq {

struct PqChip {
    const char* name;
    hwsim::pq::Variant variant;
};

// The chips --chip takes.
const std::vector<PqChip>& pq_chips();

// Starts Orlune on the chip and prints the reader and its child disk; false
// with a one-line reason when the reader or its child does not come up.
bool pq_info(const PqChip& chip, std::ostream& out, std::string* error);

} // namespace readersim::pq
