// The words each command takes, read and checked for form before anything runs (ranges
// and files are checked against the card and the file system in plan.h).
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace readersim::syntax {

// The largest data phase of a scsi command: it is held in memory whole.
constexpr uint64_t SCSI_DATA_MAX = 16u << 20;

bool none(const std::vector<std::string>& args, size_t* i, Command* c, std::string* error);
// read LBA COUNT FILE
bool read(const std::vector<std::string>& args, size_t* i, Command* c, std::string* error);
// write LBA FILE
bool write(const std::vector<std::string>& args, size_t* i, Command* c, std::string* error);
// scsi CDB-HEX [in N FILE | out FILE]
bool scsi(const std::vector<std::string>& args, size_t* i, Command* c, std::string* error);

} // namespace readersim::syntax
