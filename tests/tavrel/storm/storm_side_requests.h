// The storm's requests beside the disk class, as users' tools send them: a direct SCSI
// pass-through READ(10)/WRITE(10) to the child disk, a raw READ or WRITE of whole sectors
// on the reader's own device, the reader's vendor codes (power state, parameter dump,
// memory log, configuration space) and the shell's (the drive map of the icons, the
// child's storage property and geometry), and SFFDISK device commands. Each returns
// whether it succeeded; none waits for anything but its own request.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <support/user_caller.h>

#include "tavrel/frame/device_interface.h"

namespace tavrel_storm {

using Bytes = std::vector<UCHAR>;

// A direct pass-through of `cdb`: the data stay in the tool's own buffer, which the
// driver locks for the transfer. `data` goes out on a write and comes back on a read.
inline bool pass_through_direct(ntsim_test::UserCaller& app, const Bytes& cdb, bool write, Bytes* data)
{
    ntsim_test::UserBuffer user_data(data->size(), app.process());
    if (write)
        user_data.fill(*data);
    SCSI_PASS_THROUGH_DIRECT h = {};
    h.Length = sizeof(h);
    h.CdbLength = UCHAR(cdb.size());
    h.DataIn = write ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN;
    h.DataTransferLength = ULONG(data->size());
    h.DataBuffer = user_data.data();
    h.TimeOutValue = 10;
    std::memcpy(h.Cdb, cdb.data(), cdb.size());
    ntsim_test::UserBuffer header(sizeof(h), app.process());
    header.fill(Bytes(reinterpret_cast<const UCHAR*>(&h), reinterpret_cast<const UCHAR*>(&h + 1)));
    if (app.ioctl(IOCTL_SCSI_PASS_THROUGH_DIRECT, header, header) != STATUS_SUCCESS)
        return false;
    SCSI_PASS_THROUGH_DIRECT back = {};
    std::memcpy(&back, header.data(), sizeof(back));
    if (back.ScsiStatus != SCSISTAT_GOOD || back.DataTransferLength != data->size())
        return false;
    if (!write)
        *data = user_data.bytes(data->size());
    return true;
}

// ReadFile/WriteFile of `data` at sector `lba` on the reader's device (whole sectors).
inline bool raw_transfer(ntsim_test::UserCaller& app, bool write, uint64_t lba, Bytes* data)
{
    ntsim_test::UserBuffer buffer(data->size(), app.process());
    if (write)
        buffer.fill(*data);
    ULONG_PTR moved = 0;
    const LONGLONG offset = LONGLONG(lba) * 512;
    const NTSTATUS s = write ? app.write(buffer, &moved, offset) : app.read(buffer, &moved, offset);
    if (s != STATUS_SUCCESS || moved != data->size())
        return false;
    if (!write)
        *data = buffer.bytes(data->size());
    return true;
}

// A device-control request with `in` bytes and `out_size` bytes of reply; the status.
inline NTSTATUS ask(ntsim_test::UserCaller& app, ULONG code, const Bytes& in, ULONG out_size)
{
    ntsim_test::UserBuffer input(in.empty() ? 1 : in.size(), app.process()), output(out_size, app.process());
    if (!in.empty())
        input.fill(in);
    return app.ioctl(code, input.data(), ULONG(in.size()), output.data(), out_size);
}

// The reader's vendor code `which` (0 to 3): the power state, the parameter dump, the
// memory log, the first 64 bytes of configuration space (the tool runs as administrator).
inline NTSTATUS vendor_code(ntsim_test::UserCaller& app, unsigned which)
{
    switch (which) {
    case 0: return ask(app, IOCTL_TAV_GET_SS_STATE, {}, 1);
    case 1: return ask(app, IOCTL_TAV_DUMP_PARAS, {}, 4096);
    case 2: return ask(app, IOCTL_TAV_DUMP_MEM_LOG, {}, 4096);
    default: return ask(app, IOCTL_TAV_READ_CFG, {0, 0, 64}, 64);
    }
}

// What the shell asks: of the reader, which drive letter each LUN has; of the child disk,
// its device property and its geometry (`which` 0 to 2; `app` opened on the one asked).
inline NTSTATUS shell_code(ntsim_test::UserCaller& app, unsigned which)
{
    switch (which) {
    case 0: return ask(app, IOCTL_TAV_GET_LUN_DRIVE, {}, 32);
    case 1: {
        STORAGE_PROPERTY_QUERY q = {};
        q.PropertyId = StorageDeviceProperty;
        q.QueryType = PropertyStandardQuery;
        return ask(app, IOCTL_STORAGE_QUERY_PROPERTY,
                   Bytes(reinterpret_cast<const UCHAR*>(&q), reinterpret_cast<const UCHAR*>(&q) + sizeof(q)), 512);
    }
    default: return ask(app, IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, sizeof(DISK_GEOMETRY));
    }
}

} // namespace tavrel_storm
