// Device lookup shared by the I/O manager's files. Table lock held for all of them.
#pragma once

#include "io_state.h"

namespace ntsim::io {

// Upcased, with "\DosDevices\", "\GLOBAL??\" and "\\.\" written as "\??\".
std::u16string normalize_name(std::u16string name);
// The device a name reaches through symbolic links, or nullptr.
PDEVICE_OBJECT lookup_device(const std::u16string& name);
PDEVICE_OBJECT top_of_stack(PDEVICE_OBJECT device);
DeviceRecord* record_of(PDEVICE_OBJECT device);

} // namespace ntsim::io
