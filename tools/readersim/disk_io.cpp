/*
 * Moves runs of sectors between the child disk and memory in bounded requests. One loop serves
 * both directions: a write has its callback fill the buffer before the transfer, a read hands the
 * buffer over after it. The whole-buffer helpers run the same loop with callbacks that append to,
 * or cut from, the caller's vector.
 */
#include "disk_io.h"

#include <algorithm>

namespace readersim {

namespace {

// Sectors per request handed to the disk, which splits it into the SRBs the adapter
// takes: as a file system's large request, and what one step of a stream holds.
constexpr ULONG REQUEST_SECTORS = 2048;

bool stream(ntsim_test::StandInDisk* disk, bool write, uint64_t lba, uint64_t sectors, const Piece& piece,
            ntsim_test::SrbResult* failed)
{
    std::vector<UCHAR> data;
    for (uint64_t done = 0; done < sectors;) {
        // The last request takes the remainder: 5000 sectors go as 2048, 2048 and 904.
        const auto n = ULONG(std::min<uint64_t>(REQUEST_SECTORS, sectors - done));
        const uint64_t at = lba + done;
        // A refusal here stops before this piece is sent, but earlier pieces are already written.
        if (write && !piece(at, n, &data))
            return false;
        const ntsim_test::SrbResult r = disk->transfer(write, at, n, SECTOR, &data);
        // SRB_STATUS masks off the flag bits the status byte can carry, so the bare code is
        // compared.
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
    // After a failure the vector keeps the pieces read before it.
    data->clear();
    return read_stream(disk, lba, sectors, [&](uint64_t, ULONG, std::vector<UCHAR>* piece) {
        data->insert(data->end(), piece->begin(), piece->end());
        return true;
    });
}

bool write_sectors(ntsim_test::StandInDisk* disk, uint64_t lba, const std::vector<UCHAR>& data)
{
    return write_stream(disk, lba, data.size() / SECTOR, [&](uint64_t at, ULONG n, std::vector<UCHAR>* piece) {
        // `at` is an absolute LBA, so the start is subtracted: with lba 100, the second piece is
        // at 2148 and begins at byte 2048 * 512 = 1048576.
        const auto from = data.begin() + long((at - lba) * SECTOR);
        piece->assign(from, from + long(n) * SECTOR);
        return true;
    });
}

} // namespace readersim
