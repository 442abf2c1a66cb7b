// One SCSI command through the child disk's pass-through, as an application sends it
// (IOCTL_SCSI_PASS_THROUGH on a handle to the disk, the way sg_raw does on Linux): from a
// caller with administrator rights, or without them.
#pragma once

#include <string>
#include <vector>

#include <nt/kernel.h>

namespace ntsim_test {
class StandInDisk;
}

namespace readersim {

struct ScsiRequest {
    std::vector<UCHAR> cdb;
    UCHAR direction = SCSI_IOCTL_DATA_UNSPECIFIED; // _IN, _OUT or _UNSPECIFIED
    std::vector<UCHAR> data;                       // out: what goes to the device
    ULONG in_length = 0;                           // in: bytes asked for
    bool administrator = true;
    // IOCTL_SCSI_PASS_THROUGH_DIRECT, the data in a buffer of its own, instead of the
    // buffered form.
    bool direct = false;
};

struct ScsiAnswer {
    NTSTATUS status = STATUS_UNSUCCESSFUL; // of the device-control request itself
    UCHAR scsi_status = 0;
    std::vector<UCHAR> sense; // the bytes the driver returned
    std::vector<UCHAR> data;  // in: the bytes moved
    ULONG moved = 0;          // DataTransferLength after the command
};

// Opens the disk, sends the request and closes the handle.
ScsiAnswer send_scsi(ntsim_test::StandInDisk* disk, const ScsiRequest& request);

// "STATUS_ACCESS_DENIED (0xc0000022)".
std::string ntstatus_text(NTSTATUS status);

} // namespace readersim
