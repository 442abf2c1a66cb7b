// Fuzz target: SCSI pass-through (buffered and direct) and SFFDISK requests from native
// and 32-bit callers, to the child disk or the reader's function device. The header's
// fields come from the input, each either the value a well-behaved caller would write
// (so the fuzzer gets past the first checks) or any value; a direct request's data
// buffer is the caller's own memory (all of it usable or only a part), NULL, a kernel
// buffer, or any address.
//
// Input: up to three requests, each
//   u8 caller (user_request.cpp: read_caller), u8 kind (SPT, SPTD, SFFDISK command,
//   SFFDISK protocol query; bit 7: the other width's layout)
//   the header's fields (below), u16 n and n bytes of data
//   lengths (user_request.cpp: read_lengths; the first choice is the whole request)
#include <cstdint>
#include <cstring>
#include <vector>

#include <nt/kernel.h>
#include <support/user_caller.h>

#include "reader_host.h"
#include "user_request.h"

namespace {

constexpr size_t kSenseRoom = 32;

// A value a caller writes: the natural one, or a byte, or any 32-bit number.
ULONG field(fuzz::Input& in, ULONG natural)
{
    switch (in.pick(4)) {
    case 0:
    case 1:
        return natural;
    case 2:
        return in.u8();
    default:
        return in.u32();
    }
}

// A buffer the pass-through's header points at, and where it is.
struct Buffers {
    std::vector<uint8_t> kernel_canary = std::vector<uint8_t>(4096, 0x5A);
    std::unique_ptr<ntsim_test::UserBuffer> user;
    size_t usable = 0; // bytes of `user` that can be touched
};

uint64_t data_address(fuzz::Input& in, const fuzz::DeviceRequest& r, size_t length, Buffers* t)
{
    switch (in.pick(4)) {
    case 0:
    case 1: {
        const size_t size = std::max<size_t>(1, std::min<size_t>(length, 1u << 20));
        t->usable = in.flag() ? in.u16() % (size + 1) : size;
        t->user = std::make_unique<ntsim_test::UserBuffer>(size, t->usable, r.process);
        std::memset(t->user->data(), 0x6B, t->usable);
        return reinterpret_cast<uintptr_t>(t->user->data());
    }
    case 2:
        return in.flag() ? 0 : reinterpret_cast<uintptr_t>(t->kernel_canary.data());
    default:
        return r.process.is_32bit ? in.u32() : in.u64();
    }
}

// SCSI_PASS_THROUGH(_DIRECT) in the native or the 32-bit layout: a header, sense room,
// then (buffered) the data.
template <typename Header>
std::vector<uint8_t> pass_through(fuzz::Input& in, const fuzz::DeviceRequest& r, bool direct, Buffers* t)
{
    Header h{};
    h.Length = USHORT(field(in, sizeof(Header)));
    h.PathId = UCHAR(field(in, 0));
    h.TargetId = UCHAR(field(in, 0));
    h.Lun = UCHAR(field(in, 0));
    h.SenseInfoLength = UCHAR(field(in, 18));
    h.DataIn = UCHAR(field(in, in.pick(3)));
    h.TimeOutValue = field(in, 10);
    h.SenseInfoOffset = field(in, sizeof(Header));
    const std::vector<uint8_t> cdb = in.bytes(16);
    h.CdbLength = UCHAR(field(in, ULONG(cdb.size())));
    if (!cdb.empty())
        std::memcpy(h.Cdb, cdb.data(), cdb.size());
    const std::vector<uint8_t> data = in.sized(1u << 16);
    h.DataTransferLength = field(in, ULONG(data.size()));
    const size_t data_at = sizeof(Header) + kSenseRoom;
    const uint64_t where = direct ? data_address(in, r, h.DataTransferLength, t) : field(in, ULONG(data_at));
    std::vector<uint8_t> bytes(data_at + (direct ? 0 : data.size()));
    std::memcpy(bytes.data(), &h, sizeof h);
    // DataBufferOffset or DataBuffer: the pointer-sized field before SenseInfoOffset.
    constexpr size_t width = sizeof(Header) == sizeof(SCSI_PASS_THROUGH) ? sizeof(PVOID) : sizeof(ULONG32);
    std::memcpy(bytes.data() + offsetof(Header, SenseInfoOffset) - width, &where, width);
    if (!direct && !data.empty())
        std::memcpy(bytes.data() + data_at, data.data(), data.size());
    if (direct && t->user != nullptr && !data.empty() && t->usable != 0)
        std::memcpy(t->user->data(), data.data(), std::min(data.size(), t->usable));
    return bytes;
}

// SFFDISK_DEVICE_COMMAND_DATA (with the caller's width of Information), an
// SDCMD_DESCRIPTOR and the device data.
template <typename Information>
std::vector<uint8_t> sffdisk_command(fuzz::Input& in)
{
    constexpr size_t header = 16 + sizeof(Information);
    SDCMD_DESCRIPTOR d{};
    d.Cmd = in.u8();
    d.CmdClass = SD_COMMAND_CLASS(field(in, in.pick(2)));
    d.TransferDirection = SD_TRANSFER_DIRECTION(field(in, in.pick(3)));
    d.TransferType = SD_TRANSFER_TYPE(field(in, in.pick(5)));
    d.ResponseType = SD_RESPONSE_TYPE(field(in, in.pick(10)));
    const std::vector<uint8_t> data = in.sized(1u << 16);
    std::vector<uint8_t> bytes(header + sizeof d + data.size());
    auto put = [&](size_t at, auto value) { std::memcpy(bytes.data() + at, &value, sizeof value); };
    put(0, USHORT(field(in, header)));
    put(2, USHORT(field(in, 0)));
    put(4, ULONG(field(in, SFFDISK_DC_DEVICE_COMMAND)));
    put(8, USHORT(field(in, sizeof d)));
    put(12, ULONG(field(in, ULONG(data.size()))));
    put(16, Information(in.u32()));
    std::memcpy(bytes.data() + header, &d, sizeof d);
    if (!data.empty())
        std::memcpy(bytes.data() + header + sizeof d, data.data(), data.size());
    return bytes;
}

void one_request(fuzz::Reader& reader, fuzz::Input& in)
{
    fuzz::DeviceRequest r;
    fuzz::read_caller(in, &r);
    const uint8_t kind = in.u8();
    const bool narrow = r.process.is_32bit != ((kind & 0x80) != 0); // the 32-bit layouts
    Buffers t;
    switch (kind % 4) {
    case 0:
        r.code = IOCTL_SCSI_PASS_THROUGH;
        r.input = narrow ? pass_through<SCSI_PASS_THROUGH32>(in, r, false, &t)
                         : pass_through<SCSI_PASS_THROUGH>(in, r, false, &t);
        break;
    case 1:
        r.code = IOCTL_SCSI_PASS_THROUGH_DIRECT;
        r.input = narrow ? pass_through<SCSI_PASS_THROUGH_DIRECT32>(in, r, true, &t)
                         : pass_through<SCSI_PASS_THROUGH_DIRECT>(in, r, true, &t);
        break;
    case 2:
        r.code = IOCTL_SFFDISK_DEVICE_COMMAND;
        r.input = narrow ? sffdisk_command<ULONG>(in) : sffdisk_command<ULONG64>(in);
        break;
    default:
        r.code = IOCTL_SFFDISK_QUERY_DEVICE_PROTOCOL;
        break;
    }
    fuzz::read_lengths(in, &r);
    fuzz::send(reader, r);
    for (uint8_t b : t.kernel_canary)
        if (b != 0x5A)
            fuzz::fail("a pass-through wrote kernel memory its caller named as its data buffer");
}

void one_input(fuzz::Reader& reader, fuzz::Input& in)
{
    for (int n = 0; n < 3 && !in.empty(); n++)
        one_request(reader, in);
}

} // namespace

fuzz::Target fuzz::target() { return {.run_input = one_input}; }
