// What a user tool sends the child disk: a SCSI pass-through (support/scsi_pass_through.h)
// and an SFFDISK device command.
#pragma once

#include <cstring>
#include <vector>

#include <support/scsi_pass_through.h>
#include <support/user_caller.h>

#include "e2e_sd_fixture.h"

namespace e2e_sd {

using Bytes = std::vector<UCHAR>;

using ntsim_test::pass_through;
using ntsim_test::SENSE_LENGTH;
using ntsim_test::Spt;

// One SFFDISK device command (SEND_CSD, 9, or SD_STATUS, 13) as a user tool sends it:
// the status, the Information and the `size` bytes of card data of the reply.
struct SffReply {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    Bytes data;
};

inline SffReply sffdisk_command(ntsim_test::UserCaller& app, UCHAR index, ULONG size)
{
    constexpr ULONG HEADER = sizeof(SFFDISK_DEVICE_COMMAND_DATA);
    constexpr USHORT ARGS = 20;
    ntsim_test::UserBuffer buffer(HEADER + ARGS + size, app.process());
    Bytes request(HEADER + ARGS + size, 0);
    SFFDISK_DEVICE_COMMAND_DATA h{};
    h.HeaderSize = USHORT(HEADER);
    h.Command = SFFDISK_DC_DEVICE_COMMAND;
    h.ProtocolArgumentSize = ARGS;
    h.DeviceDataBufferSize = size;
    std::memcpy(request.data(), &h, 16);
    request[HEADER] = index;
    buffer.fill(request);
    SffReply r;
    r.status = app.ioctl(IOCTL_SFFDISK_DEVICE_COMMAND, buffer, buffer, &r.information);
    const Bytes got = buffer.bytes(HEADER + ARGS + size);
    r.data = Bytes(got.begin() + HEADER + ARGS, got.end());
    return r;
}

} // namespace e2e_sd
