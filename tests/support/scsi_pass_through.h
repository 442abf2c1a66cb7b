// A SCSI pass-through as a user tool sends it to a disk: the CDB, the data both ways and
// the sense the tool gets back; buffered (IOCTL_SCSI_PASS_THROUGH, the data behind the
// header and sense) or direct (IOCTL_SCSI_PASS_THROUGH_DIRECT, the data in a user buffer
// of its own that the header points at).
#pragma once

#include <cstring>
#include <vector>

#include "user_caller.h"

namespace ntsim_test {

constexpr ULONG SENSE_LENGTH = 18;

struct Spt {
    NTSTATUS status = STATUS_PENDING;
    UCHAR scsi_status = 0xFF;
    std::vector<UCHAR> sense;
    std::vector<UCHAR> data;
    bool good() const { return status == STATUS_SUCCESS && scsi_status == SCSISTAT_GOOD; }
    UCHAR key() const { return sense.size() > 2 ? UCHAR(sense[2] & 0x0F) : 0xFF; }
    UCHAR asc() const { return sense.size() > 12 ? sense[12] : 0xFF; }
};

// The header's fields both forms share: the CDB, the direction and length of the data,
// and sense of `sense_length` bytes right behind the header.
template <typename Header>
Header pass_through_header(const std::vector<UCHAR>& cdb, UCHAR data_in, ULONG length, UCHAR sense_length = SENSE_LENGTH)
{
    Header h = {};
    h.Length = sizeof(h);
    h.CdbLength = UCHAR(cdb.size());
    h.SenseInfoLength = sense_length;
    h.DataIn = data_in;
    h.DataTransferLength = length;
    h.SenseInfoOffset = sizeof(h);
    std::memcpy(h.Cdb, cdb.data(), cdb.size());
    return h;
}

// The answer in a request's header and sense: the SCSI status, the sense bytes, and the
// data length the header reports.
template <typename Header>
ULONG pass_through_answer(const UCHAR* request, Spt* r)
{
    Header back = {};
    std::memcpy(&back, request, sizeof(back));
    r->scsi_status = back.ScsiStatus;
    r->sense = std::vector<UCHAR>(request + sizeof(back), request + sizeof(back) + back.SenseInfoLength);
    return back.DataTransferLength;
}

// One pass-through of `cdb` with `length` data bytes (`out` goes to the card).
inline Spt pass_through(UserCaller& app, const std::vector<UCHAR>& cdb, UCHAR data_in, ULONG length,
                        const std::vector<UCHAR>& out = {}, bool direct = false)
{
    Spt r;
    ULONG_PTR information = 0;
    if (direct) {
        using Header = SCSI_PASS_THROUGH_DIRECT;
        constexpr ULONG size = sizeof(Header) + SENSE_LENGTH;
        UserBuffer request(size, app.process()), data(length ? length : 1, app.process());
        Header h = pass_through_header<Header>(cdb, data_in, length);
        h.DataBuffer = data.data();
        std::vector<UCHAR> bytes(size, 0);
        std::memcpy(bytes.data(), &h, sizeof(h));
        request.fill(bytes);
        data.fill(out);
        r.status = app.ioctl(IOCTL_SCSI_PASS_THROUGH_DIRECT, request, request, &information);
        const ULONG moved = pass_through_answer<Header>(request.data(), &r);
        r.data = data.bytes(moved <= length ? moved : 0);
        return r;
    }
    using Header = SCSI_PASS_THROUGH;
    const ULONG data_at = sizeof(Header) + SENSE_LENGTH;
    UserBuffer buffer(data_at + length, app.process());
    std::vector<UCHAR> bytes(data_at + length, 0);
    Header h = pass_through_header<Header>(cdb, data_in, length);
    h.DataBufferOffset = data_at;
    std::memcpy(bytes.data(), &h, sizeof(h));
    std::copy(out.begin(), out.end(), bytes.begin() + data_at);
    buffer.fill(bytes);
    r.status = app.ioctl(IOCTL_SCSI_PASS_THROUGH, buffer, buffer, &information);
    const ULONG moved = pass_through_answer<Header>(buffer.data(), &r);
    r.data = std::vector<UCHAR>(buffer.data() + data_at, buffer.data() + data_at + (moved <= length ? moved : 0));
    return r;
}

} // namespace ntsim_test
