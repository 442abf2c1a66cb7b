// Fuzz target: the private device-control codes of the reader's function device and the
// codes of the child disk, sent by native and 32-bit callers with and without
// administrator rights: the code (a known one or any 32-bit value, so every method),
// the input's bytes, the lengths the caller states and how much of its buffers exists.
//
// Input: up to four requests, each
//   u8 caller (bit 0 32-bit, bit 1 administrator, bit 2 to the child disk)
//   u8 code: below the table's size a known code, else a u32 code follows
//   u16 n, n bytes of input
//   lengths (user_request.cpp: read_lengths)
#include <cstdint>
#include <iterator>

#include <nt/kernel.h>

#include "reader_host.h"
#include "tavrel/frame/device_interface.h"
#include "user_request.h"

namespace {

constexpr ULONG kCodes[] = {
    IOCTL_TAV_GET_LUN_DRIVE,        IOCTL_TAV_GET_SS_STATE,       IOCTL_TAV_READ_CFG,
    IOCTL_TAV_WRITE_CFG,            IOCTL_TAV_DUMP_PARAS,         IOCTL_TAV_DUMP_PARAS_STRING,
    IOCTL_TAV_DUMP_MEM_LOG,         IOCTL_SCSI_PASS_THROUGH,      IOCTL_SCSI_PASS_THROUGH_DIRECT,
    IOCTL_SFFDISK_DEVICE_COMMAND,   IOCTL_SFFDISK_QUERY_DEVICE_PROTOCOL, IOCTL_STORAGE_QUERY_PROPERTY,
    IOCTL_SCSI_GET_ADDRESS,         IOCTL_ATA_PASS_THROUGH,       IOCTL_DISK_GET_DRIVE_GEOMETRY,
    IOCTL_MOUNTDEV_LINK_CREATED,    IOCTL_STORAGE_GET_MEDIA_TYPES,
};

void one_input(fuzz::Reader& reader, fuzz::Input& in)
{
    for (int n = 0; n < 4 && !in.empty(); n++) {
        fuzz::DeviceRequest r;
        fuzz::read_caller(in, &r);
        const size_t pick = in.u8();
        r.code = pick < std::size(kCodes) ? kCodes[pick] : in.u32();
        r.input = in.sized(1u << 16);
        fuzz::read_lengths(in, &r);
        fuzz::send(reader, r);
    }
}

} // namespace

fuzz::Target fuzz::target() { return {.run_input = one_input}; }
