// Reads and writes through the child disk as the disk class driver sends them: a request
// larger than the adapter takes goes down in pieces it does take.
#pragma once

#include <cstdint>
#include <vector>

#include <nt/kernel.h>

namespace ntsim_test {
class StandInDisk;
}

namespace readersim {

constexpr ULONG SECTOR = 512;

// The largest request the adapter takes, in sectors: its MaximumTransferLength, and no
// more than MaximumPhysicalPages - 1 pages so that an unaligned buffer still fits, as the
// disk class driver limits its requests (at least one sector).
ULONG max_transfer_sectors(ntsim_test::StandInDisk* disk);

// `sectors` from `lba` into `data`, or `data` (whole sectors) to `lba`. False at the first
// piece that fails.
bool read_sectors(ntsim_test::StandInDisk* disk, uint64_t lba, ULONG sectors, std::vector<UCHAR>* data);
bool write_sectors(ntsim_test::StandInDisk* disk, uint64_t lba, const std::vector<UCHAR>& data);

} // namespace readersim
