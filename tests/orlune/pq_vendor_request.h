// A vendor code as the reader's own tool sends it to the function device: the guard,
// the length of the whole request, then the code's body; the answer's bytes and status.
#pragma once

#include <cstring>
#include <vector>

#include <orlune/frame/ioctl_vendor.h>
#include <support/user_caller.h>

namespace pq_test {

inline std::vector<UCHAR> vendor_call(ntsim_test::UserCaller& app, ULONG code, const std::vector<UCHAR>& body,
                                      NTSTATUS* status)
{
    std::vector<UCHAR> bytes(VENDOR_HEADER + body.size());
    const ULONG length = ULONG(bytes.size());
    std::memcpy(bytes.data(), &VENDOR_GUARD, 4);
    std::memcpy(bytes.data() + 4, &length, 4);
    std::memcpy(bytes.data() + 8, body.data(), body.size());
    ntsim_test::UserBuffer in(length, app.process()), out(length, app.process());
    in.fill(bytes);
    *status = app.ioctl(code, in, out, nullptr);
    return out.bytes(length);
}

} // namespace pq_test
