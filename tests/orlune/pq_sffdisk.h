// An SFFDISK device command as a user tool sends it to the child disk: the header, one
// SD command descriptor, then the device data; and the answer's status and data.
#pragma once

#include <algorithm>
#include <vector>

#include <support/user_caller.h>

namespace pq_test {

// One SFFDISK device command: the header, one descriptor, then the device
// data (`data` written into it first, zeros after).
struct SdCommand {
    ULONG command;
    UCHAR cmd;
    SD_COMMAND_CLASS cls;
    SD_TRANSFER_DIRECTION dir;
    SD_TRANSFER_TYPE type;
    SD_RESPONSE_TYPE resp;
    ULONG data;
    ULONG information;
};
struct SdAnswer {
    NTSTATUS status;
    ULONG_PTR information;
    std::vector<UCHAR> data; // the device data area of the answer
};
constexpr ULONG SFF_AT = sizeof(SFFDISK_DEVICE_COMMAND_DATA) + sizeof(SDCMD_DESCRIPTOR);
inline SdAnswer sffdisk(ntsim_test::UserCaller& app, const SdCommand& c, const std::vector<UCHAR>& data = {})
{
    const ULONG header = sizeof(SFFDISK_DEVICE_COMMAND_DATA);
    const ULONG total = SFF_AT + c.data;
    std::vector<UCHAR> bytes(total, 0);
    auto* h = reinterpret_cast<SFFDISK_DEVICE_COMMAND_DATA*>(bytes.data());
    h->HeaderSize = USHORT(header);
    h->Command = SFFDISK_DCMD(c.command);
    h->ProtocolArgumentSize = sizeof(SDCMD_DESCRIPTOR);
    h->DeviceDataBufferSize = c.data;
    h->Information = c.information;
    auto* d = reinterpret_cast<SDCMD_DESCRIPTOR*>(bytes.data() + header);
    d->Cmd = c.cmd;
    d->CmdClass = c.cls;
    d->TransferDirection = c.dir;
    d->TransferType = c.type;
    d->ResponseType = c.resp;
    std::copy(data.begin(), data.end(), bytes.begin() + SFF_AT);
    ntsim_test::UserBuffer in(total, app.process()), out(total, app.process());
    in.fill(bytes);
    SdAnswer a;
    a.information = 0;
    a.status = app.ioctl(IOCTL_SFFDISK_DEVICE_COMMAND, in, out, &a.information);
    const std::vector<UCHAR> back = out.bytes(total);
    a.data.assign(back.begin() + SFF_AT, back.end());
    return a;
}

// SEND_STATUS (CMD13): the card's state, without data.
inline SdAnswer sffdisk_send_status(ntsim_test::UserCaller& app)
{
    return sffdisk(app, {SFFDISK_DC_DEVICE_COMMAND, 13, SDCC_STANDARD, SDTD_UNSPECIFIED, SDTT_CMD_ONLY, SDRT_1, 4, 0});
}

} // namespace pq_test
