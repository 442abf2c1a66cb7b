// Device-control requests as users' tools send them through a UserCaller: a code with its
// input bytes and room for a reply, and the shell's storage device property query. Each
// returns the request's status.
#pragma once

#include <vector>

#include <support/user_caller.h>

namespace ntsim_test {

// A device-control request with `in` bytes and `out_size` bytes of reply; the status.
inline NTSTATUS ask(UserCaller& app, ULONG code, const std::vector<UCHAR>& in, ULONG out_size)
{
    UserBuffer input(in.empty() ? 1 : in.size(), app.process()), output(out_size, app.process());
    if (!in.empty())
        input.fill(in);
    return app.ioctl(code, input.data(), ULONG(in.size()), output.data(), out_size);
}

// What the shell asks of a disk for its icon and the drive's properties: the storage
// device property (a standard query, 512 bytes of room).
inline NTSTATUS query_device_property(UserCaller& app)
{
    STORAGE_PROPERTY_QUERY q = {};
    q.PropertyId = StorageDeviceProperty;
    q.QueryType = PropertyStandardQuery;
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&q);
    return ask(app, IOCTL_STORAGE_QUERY_PROPERTY, std::vector<UCHAR>(bytes, bytes + sizeof(q)), 512);
}

} // namespace ntsim_test
