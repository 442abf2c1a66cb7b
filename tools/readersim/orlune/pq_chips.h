// The pq chips the 32-bit readersim takes (--chip).
#pragma once

#include <string>
#include <vector>

#include <hwsim/pq/profile.h>

namespace readersim {

struct PqChip {
    const char* name;
    hwsim::pq::Variant variant;
};

const std::vector<PqChip>& pq_chips();
// The chip of that name, or nullptr.
const PqChip* pq_chip(const std::string& name);

} // namespace readersim
