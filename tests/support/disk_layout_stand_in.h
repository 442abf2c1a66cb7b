// The partition table of a stand-in disk's medium, read as the partition manager reads it,
// and the unique id of the disk's volume as the volume manager gives it to the mount manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nt/kernel.h>

namespace ntsim_test {

class StandInDisk;

struct DiskLayout {
    PARTITION_STYLE style = PARTITION_STYLE_RAW;
    ULONG mbr_signature = 0;
    bool superfloppy = false;  // no partition table: one volume over the whole medium
    std::vector<PARTITION_INFORMATION_EX> entries;
};

// Reads sector 0 (and, behind a protective MBR, the GPT header and its partition array).
// - GPT: sector 0 holds a partition of type 0xEE and sector 1 begins with "EFI PART"; the
//   entries are the used ones of the array (type GUID not zero), in array order.
// - Superfloppy: sector 0 is a boot sector (a jump, 0xEB ?? 0x90 or 0xE9, and 512 bytes a
//   sector in its parameter block); one entry from offset 0 over the whole medium.
// - MBR: sector 0 ends in 0x55 0xAA and names a partition; its four primary entries.
// - Otherwise RAW without entries. False when the medium cannot be read.
bool read_layout(StandInDisk* disk, DiskLayout* layout);

// IOCTL_DISK_GET_DRIVE_LAYOUT_EX into `out` (`length` bytes): STATUS_BUFFER_TOO_SMALL
// when the reply with all its entries does not fit.
NTSTATUS layout_reply(const DiskLayout& layout, void* out, ULONG length, ULONG_PTR* information);

// The unique id of the volume on the disk's first partition:
// - GPT: "DMIO:ID:" and the partition's unique GUID (24 bytes);
// - other layouts on removable media: the disk's interface name with "_??_" in place of
//   "\??\" (UTF-16, no terminator), the id of a removable drive whatever its medium;
// - MBR on a fixed disk: the disk signature and the partition's byte offset (12 bytes,
//   little endian). A fixed disk without partitions has no volume (empty result).
std::vector<UCHAR> volume_unique_id(const DiskLayout& layout, bool removable, const std::u16string& disk_interface);

} // namespace ntsim_test
