#include "disk_io.h"

#include <algorithm>

#include <support/disk_class_stand_in.h>

namespace readersim {

ULONG max_transfer_sectors(ntsim_test::StandInDisk* disk)
{
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageAdapterProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_ADAPTER_DESCRIPTOR d{};
    if (!NT_SUCCESS(disk->device_control(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &d, sizeof d)))
        return 1;
    ULONG bytes = d.MaximumTransferLength;
    if (d.MaximumPhysicalPages > 1)
        bytes = std::min<ULONG>(bytes, (d.MaximumPhysicalPages - 1) * PAGE_SIZE);
    return std::max<ULONG>(1, bytes / SECTOR);
}

bool read_sectors(ntsim_test::StandInDisk* disk, uint64_t lba, ULONG sectors, std::vector<UCHAR>* data)
{
    const ULONG piece = max_transfer_sectors(disk);
    data->clear();
    for (ULONG done = 0; done < sectors;) {
        const auto n = USHORT(std::min<ULONG>({piece, sectors - done, 0xFFFF}));
        std::vector<UCHAR> part;
        if (SRB_STATUS(disk->read(ULONG(lba + done), n, SECTOR, &part).srb_status) != SRB_STATUS_SUCCESS)
            return false;
        data->insert(data->end(), part.begin(), part.end());
        done += n;
    }
    return true;
}

bool write_sectors(ntsim_test::StandInDisk* disk, uint64_t lba, const std::vector<UCHAR>& data)
{
    const ULONG piece = max_transfer_sectors(disk);
    const auto sectors = ULONG(data.size() / SECTOR);
    for (ULONG done = 0; done < sectors;) {
        const ULONG n = std::min<ULONG>({piece, sectors - done, 0xFFFF});
        const std::vector<UCHAR> part(data.begin() + size_t(done) * SECTOR, data.begin() + size_t(done + n) * SECTOR);
        if (SRB_STATUS(disk->write(ULONG(lba + done), part, SECTOR).srb_status) != SRB_STATUS_SUCCESS)
            return false;
        done += n;
    }
    return true;
}

} // namespace readersim
