/*
 * Builds a SCSI pass-through request, sends it from a simulated user process and unpacks what
 * comes back. send_scsi opens the disk, derives the transfer length from the direction and takes
 * either the buffered path, with header, sense and data in one buffer, or send_direct, with the
 * data in a separate buffer. On both paths the header is read back after the call, because the
 * returned lengths and SCSI status are in it.
 */
#include "scsi_command.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include <support/disk_class_stand_in.h>
#include <support/user_caller.h>

namespace readersim {

namespace {

constexpr UCHAR SENSE_LENGTH = 32;
constexpr ULONG SENSE_AT = sizeof(SCSI_PASS_THROUGH);
// Rounds the end of the sense area up to a multiple of 8 so the data starts aligned: 76 becomes
// 80, while 88 stays 88.
constexpr ULONG DATA_AT = (SENSE_AT + SENSE_LENGTH + 7) / 8 * 8;

// The fields both forms of the header share: the command block, the direction, the data's
// length and the room for sense.
template <typename Header>
Header header(const ScsiRequest& request, ULONG length)
{
    // Fields not set here stay zero. The sense and data locations differ between the two forms, so
    // the callers fill them in.
    Header h{};
    h.Length = sizeof h;
    h.CdbLength = UCHAR(request.cdb.size());
    h.SenseInfoLength = SENSE_LENGTH;
    h.DataIn = request.direction;
    h.DataTransferLength = length;
    h.TimeOutValue = 60;
    // The command block must fit the header's fixed Cdb array; its size is not tested here.
    std::memcpy(h.Cdb, request.cdb.data(), request.cdb.size());
    return h;
}

// The direct form: the header and the sense in one buffer, the data in the caller's own.
ScsiAnswer send_direct(ntsim_test::UserCaller& app, const ScsiRequest& request, ULONG length)
{
    ScsiAnswer answer;
    constexpr ULONG DIRECT_SENSE_AT = sizeof(SCSI_PASS_THROUGH_DIRECT);
    // At least one byte is allocated even when no data moves; the header then carries a null
    // DataBuffer.
    ntsim_test::UserBuffer data(std::max<ULONG>(length, 1), app.process());
    std::memset(data.data(), 0, data.size());
    if (request.direction == SCSI_IOCTL_DATA_OUT)
        std::memcpy(data.data(), request.data.data(), length);
    SCSI_PASS_THROUGH_DIRECT h = header<SCSI_PASS_THROUGH_DIRECT>(request, length);
    h.DataBuffer = length != 0 ? data.data() : nullptr;
    h.SenseInfoOffset = DIRECT_SENSE_AT;
    ntsim_test::UserBuffer buffer(DIRECT_SENSE_AT + SENSE_LENGTH, app.process());
    std::memset(buffer.data(), 0, buffer.size());
    std::memcpy(buffer.data(), &h, sizeof h);
    ULONG_PTR information = 0;
    answer.status = app.ioctl(IOCTL_SCSI_PASS_THROUGH_DIRECT, buffer, buffer, &information);
    // A failed request leaves the SCSI status, sense and data at their defaults; only status has
    // meaning then.
    if (!NT_SUCCESS(answer.status))
        return answer;
    std::memcpy(&h, buffer.data(), sizeof h);
    answer.scsi_status = h.ScsiStatus;
    // The returned length is capped at the length asked for, so the copy below stays inside the
    // buffer. If 512 bytes were asked for and the header comes back with 36, the answer holds 36.
    answer.moved = std::min(h.DataTransferLength, length);
    answer.sense.assign(buffer.data() + DIRECT_SENSE_AT,
                        buffer.data() + DIRECT_SENSE_AT + std::min<UCHAR>(h.SenseInfoLength, SENSE_LENGTH));
    if (request.direction == SCSI_IOCTL_DATA_IN)
        answer.data.assign(data.data(), data.data() + answer.moved);
    return answer;
}

} // namespace

ScsiAnswer send_scsi(ntsim_test::StandInDisk* disk, const ScsiRequest& request)
{
    ScsiAnswer answer;
    ntsim_test::UserCaller app({.is_32bit = false, .administrator = request.administrator});
    answer.status = app.open(disk->link());
    if (!NT_SUCCESS(answer.status))
        return answer;
    // For data going out the length is that of request.data and in_length is ignored; without a
    // direction it is 0.
    const ULONG length = request.direction == SCSI_IOCTL_DATA_OUT ? ULONG(request.data.size())
                         : request.direction == SCSI_IOCTL_DATA_IN ? request.in_length
                                                                    : 0;
    if (request.direct) {
        answer = send_direct(app, request, length);
        app.close();
        return answer;
    }
    SCSI_PASS_THROUGH h = header<SCSI_PASS_THROUGH>(request, length);
    // The buffered form gives offsets from the start of the one buffer, where the direct form
    // gives a pointer to the data.
    h.DataBufferOffset = DATA_AT;
    h.SenseInfoOffset = SENSE_AT;
    const ULONG total = DATA_AT + length;
    ntsim_test::UserBuffer buffer(total, app.process());
    std::memset(buffer.data(), 0, total);
    std::memcpy(buffer.data(), &h, sizeof h);
    if (request.direction == SCSI_IOCTL_DATA_OUT)
        std::memcpy(buffer.data() + DATA_AT, request.data.data(), length);
    ULONG_PTR information = 0;
    answer.status = app.ioctl(IOCTL_SCSI_PASS_THROUGH, buffer, buffer, &information);
    // The handle is closed before the status is tested, so a failed request closes it as well.
    app.close();
    if (!NT_SUCCESS(answer.status))
        return answer;
    std::memcpy(&h, buffer.data(), sizeof h);
    answer.scsi_status = h.ScsiStatus;
    answer.moved = std::min(h.DataTransferLength, length);
    // SenseInfoLength is read back from the header and capped at the room reserved, so data bytes
    // never end up in the sense.
    answer.sense.assign(buffer.data() + SENSE_AT, buffer.data() + SENSE_AT + std::min<UCHAR>(h.SenseInfoLength, SENSE_LENGTH));
    if (request.direction == SCSI_IOCTL_DATA_IN)
        answer.data.assign(buffer.data() + DATA_AT, buffer.data() + DATA_AT + answer.moved);
    return answer;
}

std::string ntstatus_text(NTSTATUS status)
{
    static const struct {
        NTSTATUS status;
        const char* name;
    } names[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
        {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
        {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
        {STATUS_NO_MEDIA_IN_DEVICE, "STATUS_NO_MEDIA_IN_DEVICE"},
        {STATUS_IO_DEVICE_ERROR, "STATUS_IO_DEVICE_ERROR"},
        {STATUS_DEVICE_NOT_READY, "STATUS_DEVICE_NOT_READY"},
        {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
    };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", unsigned(status));
    for (const auto& n : names)
        if (n.status == status)
            return std::string(n.name) + " (" + hex + ")";
    // A status missing from the table is given as its number alone.
    return hex;
}

} // namespace readersim
