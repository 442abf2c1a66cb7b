#include "disk_io.h"

#include <algorithm>

namespace readersim {

namespace {

constexpr uint64_t LBA32_END = 1ull << 32;

// READ or WRITE of `n` sectors at `lba`: the 10-byte form while it reaches, else the 16-byte one.
std::vector<UCHAR> block_cdb(bool write, uint64_t lba, ULONG n)
{
    if (lba + n <= LBA32_END && n <= 0xFFFF)
        return {UCHAR(write ? 0x2A : 0x28), 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0,
                UCHAR(n >> 8), UCHAR(n), 0};
    std::vector<UCHAR> cdb(16, 0);
    cdb[0] = write ? 0x8A : 0x88;
    for (int i = 0; i < 8; i++)
        cdb[2 + i] = UCHAR(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; i++)
        cdb[10 + i] = UCHAR(n >> (24 - 8 * i));
    return cdb;
}

bool stream(ntsim_test::StandInDisk* disk, bool write, uint64_t lba, uint64_t sectors, const Piece& piece,
            ntsim_test::SrbResult* failed)
{
    const ULONG most = std::min<ULONG>(max_transfer_sectors(disk), 0xFFFF);
    std::vector<UCHAR> data;
    for (uint64_t done = 0; done < sectors;) {
        const auto n = ULONG(std::min<uint64_t>(most, sectors - done));
        const uint64_t at = lba + done;
        if (write && !piece(at, n, &data))
            return false;
        const ntsim_test::SrbResult r = disk->execute(block_cdb(write, at, n),
                                                      write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN, &data, n * SECTOR);
        if (SRB_STATUS(r.srb_status) != SRB_STATUS_SUCCESS) {
            if (failed != nullptr)
                *failed = r;
            return false;
        }
        if (!write && !piece(at, n, &data))
            return false;
        done += n;
    }
    return true;
}

} // namespace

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

bool read_stream(ntsim_test::StandInDisk* disk, uint64_t lba, uint64_t sectors, const Piece& sink,
                 ntsim_test::SrbResult* failed)
{
    return stream(disk, false, lba, sectors, sink, failed);
}

bool write_stream(ntsim_test::StandInDisk* disk, uint64_t lba, uint64_t sectors, const Piece& source,
                  ntsim_test::SrbResult* failed)
{
    return stream(disk, true, lba, sectors, source, failed);
}

bool read_sectors(ntsim_test::StandInDisk* disk, uint64_t lba, ULONG sectors, std::vector<UCHAR>* data)
{
    data->clear();
    return read_stream(disk, lba, sectors, [&](uint64_t, ULONG, std::vector<UCHAR>* piece) {
        data->insert(data->end(), piece->begin(), piece->end());
        return true;
    });
}

bool write_sectors(ntsim_test::StandInDisk* disk, uint64_t lba, const std::vector<UCHAR>& data)
{
    return write_stream(disk, lba, data.size() / SECTOR, [&](uint64_t at, ULONG n, std::vector<UCHAR>* piece) {
        const auto from = data.begin() + long((at - lba) * SECTOR);
        piece->assign(from, from + long(n) * SECTOR);
        return true;
    });
}

} // namespace readersim
