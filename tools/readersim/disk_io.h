// Reads and writes through the child disk as a file system sends them: requests of at
// most a MiB, which the disk class splits into the pieces the adapter takes. Transfers
// stream: one request is in memory at a time, whatever the transfer's size.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <nt/kernel.h>
#include <support/disk_class_stand_in.h>

namespace readersim {

constexpr ULONG SECTOR = 512;

// A step of a transfer: `sectors` sectors from LBA `lba`; `data` holds its bytes (a read
// hands them out, a write's source fills them in).
using Piece = std::function<bool(uint64_t lba, ULONG sectors, std::vector<UCHAR>* data)>;

// `sectors` from `lba`, piece by piece into `sink`, or piece by piece from `source` to the
// card. False at the first piece the disk fails (*failed, when given, receives its result)
// or that `sink` or `source` refuses (*failed keeps SRB_STATUS_SUCCESS).
bool read_stream(ntsim_test::StandInDisk* disk, uint64_t lba, uint64_t sectors, const Piece& sink,
                 ntsim_test::SrbResult* failed = nullptr);
bool write_stream(ntsim_test::StandInDisk* disk, uint64_t lba, uint64_t sectors, const Piece& source,
                  ntsim_test::SrbResult* failed = nullptr);

// `sectors` from `lba` into `data`, or `data` (whole sectors) to `lba`, in memory.
bool read_sectors(ntsim_test::StandInDisk* disk, uint64_t lba, ULONG sectors, std::vector<UCHAR>* data);
bool write_sectors(ntsim_test::StandInDisk* disk, uint64_t lba, const std::vector<UCHAR>& data);

} // namespace readersim
