// What a user sees of the child disk: its Plug and Play identifiers and text, and the
// answers to INQUIRY and READ CAPACITY through the disk class driver.
#pragma once

#include <cstdint>
#include <string>

#include <nt/kernel.h>

namespace ntsim_test {
class StandInDisk;
}

namespace readersim {

// The first string of the identifier (device, hardware, instance...), as the PnP
// manager asks for it; empty when the child does not answer.
std::string query_id(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type);
// The device text (description or location); empty when the child does not answer.
std::string query_text(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type);

struct Inquiry {
    std::string vendor, product, revision;
};
bool inquiry(ntsim_test::StandInDisk* disk, Inquiry* out);

struct Capacity {
    uint64_t blocks = 0;
    uint32_t block_size = 0;
};
bool read_capacity(ntsim_test::StandInDisk* disk, Capacity* out);

} // namespace readersim
