/*
 * Turns fuzzer bytes into one device-control call and issues it as a simulated user process. A
 * target calls read_caller, sets the code and input, then calls read_lengths, which uses the
 * input's size as the natural length, and finally send. That looks up the device's name, opens it,
 * builds two user buffers and hands the ioctl to the reader's caller thread.
 */
#include "user_request.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <ntsim/io_host.h>
#include <ntsim/pnp_manager.h>
#include <support/user_caller.h>

namespace fuzz {

namespace {

// User memory never grows past this for one buffer; a larger stated length lies.
constexpr ULONG kLargestBuffer = 1u << 20;

// A stated length: the bytes the caller has, a 16-bit value, or any 32-bit one.
ULONG read_length(Input& in, size_t natural)
{
    switch (in.pick(4)) {
    case 0:
        return ULONG(natural);
    case 1:
        return in.u8();
    case 2:
        return in.u16();
    default:
        return in.u32();
    }
}

size_t read_accessible(Input& in)
{
    // SIZE_MAX leaves the whole buffer usable, because send takes the smaller of this and the
    // buffer's size.
    return in.pick(4) == 0 ? in.u16() : SIZE_MAX;
}

std::u16string device_name(readersim::Session& session, bool to_child)
{
    // An empty name means there is no device to open; send turns it into STATUS_NO_SUCH_DEVICE.
    if (to_child)
        return session.disk() != nullptr ? session.disk()->link() : std::u16string();
    PDEVICE_OBJECT pdo = ntsim::pnp::pci_pdo(1, 0, 0);
    const std::vector<std::u16string> links = ntsim::io::device_interfaces(pdo, true);
    return links.empty() ? std::u16string() : links.front();
}

} // namespace

void read_caller(Input& in, DeviceRequest* r)
{
    const uint8_t who = in.u8();
    r->process.is_32bit = (who & 1) != 0;
    r->process.administrator = (who & 2) != 0;
    r->to_child = (who & 4) != 0;
}

void read_lengths(Input& in, DeviceRequest* r)
{
    r->in_length = read_length(in, r->input.size());
    r->out_length = read_length(in, r->input.size());
    r->in_accessible = read_accessible(in);
    r->out_accessible = read_accessible(in);
    // Both bits of a pair must be set to pass NULL: 0x11 drops the input buffer, 0x01 drops
    // nothing.
    const uint8_t nulls = in.u8();
    r->null_input = (nulls & 0x11) == 0x11;
    r->null_output = (nulls & 0x22) == 0x22;
}

NTSTATUS send(Reader& reader, const DeviceRequest& r, ULONG_PTR* information)
{
    const std::u16string name = device_name(reader.session, r.to_child);
    if (name.empty())
        return STATUS_NO_SUCH_DEVICE;
    ntsim_test::UserCaller app(r.process);
    NTSTATUS status = app.open(name);
    if (!NT_SUCCESS(status))
        return status;
    // Only the memory is clamped, to between 1 byte and 1 MiB; ioctl still gets the stated length.
    // An in_length of 0x200000 comes with a 0x100000-byte buffer.
    const size_t in_size = std::max<size_t>(1, std::min(r.in_length, kLargestBuffer));
    const size_t out_size = std::max<size_t>(1, std::min(r.out_length, kLargestBuffer));
    ntsim_test::UserBuffer in(in_size, std::min(in_size, r.in_accessible), r.process);
    ntsim_test::UserBuffer out(out_size, std::min(out_size, r.out_accessible), r.process);
    // Touching bytes past the accessible part would fault here. With 16 input bytes, in_length 64
    // and 8 accessible, 8 are copied.
    const size_t filled = std::min({r.input.size(), in_size, r.in_accessible});
    if (filled != 0)
        std::memcpy(in.data(), r.input.data(), filled);
    std::memset(out.data(), 0xC3, std::min(out_size, r.out_accessible));
    ULONG_PTR got = 0;
    reader.request("a device-control request", [&] {
        status = app.ioctl(r.code, r.null_input ? nullptr : in.data(), r.in_length,
                           r.null_output ? nullptr : out.data(), r.out_length, &got);
    });
    note("device control %#x to the %s from a %s%s caller: status %#x, %lu bytes back", unsigned(r.code),
         r.to_child ? "child" : "reader", r.process.is_32bit ? "32-bit " : "",
         r.process.administrator ? "administrator" : "user", unsigned(status), static_cast<unsigned long>(got));
    if (information != nullptr)
        *information = got;
    return status;
}

} // namespace fuzz
