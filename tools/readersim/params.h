// --param: values of the reader's parameter key, put into the registry before the driver
// starts. The names a chip accepts are the ones the driver itself reads from that key:
// its chip's entries of the driver's parameter list, the extra values of the first start,
// and the trace masks and write-back switch. Every one of them is a REG_DWORD (the only
// text the driver reads from the registry, ContainerID, is the device instance key's,
// written by the Plug and Play manager, not a parameter).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace readersim {

// The driver's spelling of `name` (registry names ignore case) when the driver reads it
// from the key of the chip with PCI device identifier `device_id`; false otherwise.
bool parameter_name(uint16_t device_id, const std::string& name, std::string* spelling);

// The registry fixture of the chip's key: "MAC" = 0 (the child disk is reported whether a
// card is seated or not) and the given values, the later of two alike winning.
std::string parameter_fixture(uint16_t device_id, const std::vector<Param>& params);

} // namespace readersim
