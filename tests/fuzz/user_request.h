// Device-control requests from a user process, as the fuzz targets send them: to the
// reader's function device through its private interface, or to the child disk through
// the disk's "\??\PhysicalDrive<n>" link (the disk class driver passes them down).
// The caller is native or 32-bit, with or without administrator rights; each of its
// buffers may be readable only in part (the rest faults).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <ntsim/io_user.h>

#include "fuzz_input.h"
#include "reader_host.h"

namespace fuzz {

struct DeviceRequest {
    ntsim::io::UserProcess process;
    bool to_child = false;       // the child disk; else the reader's function device
    ULONG code = 0;
    std::vector<uint8_t> input;  // the input buffer's bytes (in_length of them are sent)
    ULONG in_length = 0;
    ULONG out_length = 0;
    size_t in_accessible = SIZE_MAX;  // how much of each buffer can be touched
    size_t out_accessible = SIZE_MAX;
    bool null_input = false;     // NULL in place of the input buffer (its length kept)
    bool null_output = false;
};

// Reads the caller (native or 32-bit, administrator or not) and which device it opens.
void read_caller(Input& in, DeviceRequest* r);
// Reads the lengths the caller states and how much of its buffers really can be used.
void read_lengths(Input& in, DeviceRequest* r);

// Opens the device for the caller, sends the request on the reader's caller thread and
// closes it again. Returns the request's status (or the open's, when it failed).
NTSTATUS send(Reader& reader, const DeviceRequest& r, ULONG_PTR* information = nullptr);

} // namespace fuzz
