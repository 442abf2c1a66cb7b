// A SCSI pass-through as a user tool sends it to the child disk (IOCTL_SCSI_PASS_THROUGH,
// buffered): the CDB, the data both ways and the sense the tool gets back.
#pragma once

#include <cstring>
#include <vector>

#include <support/user_caller.h>

#include "e2e_sd_fixture.h"

namespace e2e_sd {

using Bytes = std::vector<UCHAR>;

constexpr ULONG SENSE_LENGTH = 18;

struct Spt {
    NTSTATUS status = STATUS_PENDING;
    UCHAR scsi_status = 0xFF;
    Bytes sense;
    Bytes data;
    bool good() const { return status == STATUS_SUCCESS && scsi_status == SCSISTAT_GOOD; }
    UCHAR key() const { return sense.size() > 2 ? UCHAR(sense[2] & 0x0F) : 0xFF; }
    UCHAR asc() const { return sense.size() > 12 ? sense[12] : 0xFF; }
};

// One buffered pass-through of `cdb` with `length` data bytes (`out` goes to the card).
inline Spt pass_through(ntsim_test::UserCaller& app, const Bytes& cdb, UCHAR data_in, ULONG length,
                        const Bytes& out = {})
{
    const ULONG data_at = sizeof(SCSI_PASS_THROUGH) + SENSE_LENGTH;
    ntsim_test::UserBuffer buffer(data_at + length, app.process());
    Bytes bytes(data_at + length, 0);
    SCSI_PASS_THROUGH h = {};
    h.Length = sizeof(h);
    h.CdbLength = UCHAR(cdb.size());
    h.SenseInfoLength = SENSE_LENGTH;
    h.DataIn = data_in;
    h.DataTransferLength = length;
    h.DataBufferOffset = data_at;
    h.SenseInfoOffset = sizeof(h);
    std::memcpy(h.Cdb, cdb.data(), cdb.size());
    std::memcpy(bytes.data(), &h, sizeof(h));
    std::copy(out.begin(), out.end(), bytes.begin() + data_at);
    buffer.fill(bytes);
    Spt r;
    ULONG_PTR information = 0;
    r.status = app.ioctl(IOCTL_SCSI_PASS_THROUGH, buffer, buffer, &information);
    SCSI_PASS_THROUGH back = {};
    std::memcpy(&back, buffer.data(), sizeof(back));
    r.scsi_status = back.ScsiStatus;
    r.sense = Bytes(buffer.data() + sizeof(h), buffer.data() + sizeof(h) + back.SenseInfoLength);
    r.data = Bytes(buffer.data() + data_at, buffer.data() + data_at + back.DataTransferLength);
    return r;
}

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
