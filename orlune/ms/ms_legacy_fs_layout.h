// The file systems a legacy Memory Stick's quick format writes: one fixed
// FAT12 or FAT16 layout per card size, and the sectors that make it.
#pragma once

#include <nt/kernel.h>

constexpr ULONG MSL_FS_SECTOR = 512;
constexpr ULONG MSL_FS_ROOT_SECTORS = 32; // 512 root entries
constexpr UCHAR MSL_FS_LAYOUTS = 6;

struct msl_fs_layout {
    UCHAR partition[16]; // the MBR entry; its byte 8 is the boot sector's LBA
    UCHAR fat1_lba;
    UCHAR fat2_lba;
    UCHAR root_lba;
    UCHAR sectors_per_cluster;
    UCHAR fat16;            // 0: FAT12
    UCHAR bpb_13_23[17];    // boot sector bytes 0x13..0x23 as stored
};

// The layout index of a card of `total_lba` sectors (an unknown size gives 0).
UCHAR msi_get_format_type(ULONG total_lba);
const msl_fs_layout& msl_fs_layout_of(UCHAR format_type);
inline ULONG msl_fs_boot_lba(const msl_fs_layout& l) { return l.partition[8]; }
// The last sector the layout's partition covers, plus one.
ULONG msl_fs_end(const msl_fs_layout& l);

// The special sectors, each built into a zeroed 512-byte buffer.
void msl_fs_mbr(const msl_fs_layout& l, PUCHAR sector);
void msl_fs_boot_sector(const msl_fs_layout& l, PUCHAR sector);
void msl_fs_fat_sector(const msl_fs_layout& l, PUCHAR sector);
void msl_fs_root_sector(PUCHAR sector);
