/*
 * Holds the fixed file-system layouts for six card sizes and builds the sectors that differ from
 * zero. A sector count is turned into an index, the index into a layout, and the builders fill one
 * sector each from that layout. They write only the non-zero fields, so the caller must pass a
 * zeroed 512-byte buffer every time. The table is checked at compile time, so a layout whose
 * partition entry, boot sector and FAT positions disagree does not build.
 */
#include "ms_legacy_fs_layout.h"

namespace {

// Index by card size: 4, 8, 16, 32, 64 and 128 MB. Partition entries and
// boot sector fields as stored (little-endian).
constexpr msl_fs_layout kLayouts[MSL_FS_LAYOUTS] = {
        {{0x80, 0x01, 0x0A, 0x00, 0x01, 0x01, 0x10, 0xF5, 0x1B, 0x00, 0x00, 0x00, 0xA5, 0x1E, 0x00, 0x00},
         28, 30, 32, 16, 0,
         {0xA5, 0x1E, 0xF8, 0x02, 0x00, 0x10, 0x00, 0x02, 0x00, 0x1B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0x80, 0x01, 0x0A, 0x00, 0x01, 0x01, 0x50, 0xED, 0x19, 0x00, 0x00, 0x00, 0xA7, 0x3D, 0x00, 0x00},
         26, 29, 32, 16, 0,
         {0xA7, 0x3D, 0xF8, 0x03, 0x00, 0x10, 0x00, 0x02, 0x00, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0x80, 0x01, 0x0A, 0x00, 0x01, 0x03, 0x50, 0xED, 0x19, 0x00, 0x00, 0x00, 0x67, 0x7B, 0x00, 0x00},
         26, 29, 32, 32, 0,
         {0x67, 0x7B, 0xF8, 0x03, 0x00, 0x10, 0x00, 0x04, 0x00, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0x80, 0x01, 0x04, 0x00, 0x01, 0x03, 0xD0, 0xDD, 0x13, 0x00, 0x00, 0x00, 0x6D, 0xF7, 0x00, 0x00},
         20, 26, 32, 32, 0,
         {0x6D, 0xF7, 0xF8, 0x06, 0x00, 0x10, 0x00, 0x04, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0x80, 0x02, 0x08, 0x00, 0x01, 0x07, 0xD0, 0xDD, 0x27, 0x00, 0x00, 0x00, 0xD9, 0xEE, 0x01, 0x00},
         40, 52, 64, 32, 0,
         {0x00, 0x00, 0xF8, 0x0C, 0x00, 0x10, 0x00, 0x08, 0x00, 0x27, 0x00, 0x00, 0x00, 0xD9, 0xEE, 0x01, 0x00}},
        {{0x80, 0x02, 0x02, 0x00, 0x06, 0x0F, 0xD0, 0xDD, 0x21, 0x00, 0x00, 0x00, 0xDF, 0xDD, 0x03, 0x00},
         34, 65, 96, 32, 1,
         {0x00, 0x00, 0xF8, 0x1F, 0x00, 0x10, 0x00, 0x10, 0x00, 0x21, 0x00, 0x00, 0x00, 0xDF, 0xDD, 0x03, 0x00}},
};

// Boot sector offsets.
constexpr ULONG BS_JUMP = 0x00, BS_OEM = 0x03, BS_BYTES_PER_SECTOR = 0x0B, BS_SECTORS_PER_CLUSTER = 0x0D,
                BS_RESERVED = 0x0E, BS_FATS = 0x10, BS_ROOT_ENTRIES = 0x11, BS_FROM_0X13 = 0x13,
                BS_EXT_SIGNATURE = 0x26, BS_TYPE = 0x36, BS_SIGNATURE = 510;
// Add 0x13 for the place in the boot sector: BPB_FAT_SECTORS is byte 0x16 and BPB_TOTAL32 byte
// 0x20.
constexpr ULONG BPB_TOTAL16 = 0, BPB_FAT_SECTORS = 3, BPB_HIDDEN = 9, BPB_TOTAL32 = 13; // within bytes 0x13..0x23
constexpr ULONG MBR_ENTRY = 0x1BE;
constexpr ULONG PART_START = 8, PART_SIZE = 12;
constexpr UCHAR MEDIA_FIXED = 0xF8;
constexpr UCHAR ATTR_READ_ONLY_HIDDEN = 0x03;
constexpr ULONG DIR_ATTRIBUTE = 11;

constexpr ULONG le16(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }
constexpr ULONG le32(const UCHAR* p) { return le16(p) | le16(p + 2) << 16; }

// What the layouts promise, checked here once: the boot sector right after
// the partition's start, one reserved sector, two FATs of the size the boot
// sector gives, the root behind them, and the partition and the boot sector
// agreeing on where the volume lies and how long it is.
constexpr bool consistent(const msl_fs_layout& l)
{
    // Traced for the first layout: the partition starts at 27, so the first FAT is at 28; with 2
    // sectors per FAT the second is at 30 and the root at 32. Both lengths are 0x1EA5, or 7845
    // sectors.
    const ULONG fat = le16(l.bpb_13_23 + BPB_FAT_SECTORS);
    const ULONG start = le32(l.partition + PART_START), size = le32(l.partition + PART_SIZE);
    // A 16-bit total of 0 means the count is in the 32-bit field. The last two layouts need this,
    // for example 0x1EED9 (126681) sectors, which does not fit in 16 bits.
    const ULONG total = le16(l.bpb_13_23 + BPB_TOTAL16) ? le16(l.bpb_13_23 + BPB_TOTAL16)
                                                        : le32(l.bpb_13_23 + BPB_TOTAL32);
    return l.fat1_lba == start + 1 && l.fat2_lba == l.fat1_lba + fat && l.root_lba == l.fat2_lba + fat &&
           le32(l.bpb_13_23 + BPB_HIDDEN) == start && total == size && l.bpb_13_23[2] == MEDIA_FIXED;
}
static_assert(consistent(kLayouts[0]) && consistent(kLayouts[1]) && consistent(kLayouts[2]) &&
                      consistent(kLayouts[3]) && consistent(kLayouts[4]) && consistent(kLayouts[5]),
              "file-system layouts");
// The structure is bytes only and has no padding: 16 + 5 + 17 = 38, with the boot sector bytes at
// 16 + 5 = 21.
static_assert(sizeof(msl_fs_layout) == 38, "msl_fs_layout layout");
static_assert(offsetof(msl_fs_layout, bpb_13_23) == 21, "msl_fs_layout layout");

// Stores byte by byte, low byte first, because fields such as 0x0B and 0x11 lie at odd offsets.
void put16(PUCHAR p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}

} // namespace

UCHAR msi_get_format_type(ULONG total_lba)
{
    // Only bits 8 to 23 of the count decide. 0x3DC0 has high 0 and mid 0x3D and gives 1; 0x1EE00
    // has high 1 and gives 4 whatever mid is. An unlisted size falls back to 0, and format_start
    // then refuses a card too small for that layout.
    const UCHAR high = static_cast<UCHAR>(total_lba >> 16), mid = static_cast<UCHAR>(total_lba >> 8);
    if (high == 1)
        return 4;
    if (high == 3)
        return 5;
    if (high == 0) {
        switch (mid) {
        case 0x1E: return 0;
        case 0x3D: return 1;
        case 0x7B: return 2;
        case 0xF7: return 3;
        default: break;
        }
    }
    return 0;
}

const msl_fs_layout& msl_fs_layout_of(UCHAR format_type)
{
    // An index past the table gives the first layout, so the reference is valid for any input.
    return kLayouts[format_type < MSL_FS_LAYOUTS ? format_type : 0];
}

// For the first layout 27 + 7845 = 7872, the smallest total_lba that format_start accepts for it.
ULONG msl_fs_end(const msl_fs_layout& l) { return le32(l.partition + PART_START) + le32(l.partition + PART_SIZE); }

void msl_fs_mbr(const msl_fs_layout& l, PUCHAR sector)
{
    // Fills the first of the four partition entries; the other three stay zero, which marks them
    // unused.
    RtlCopyMemory(sector + MBR_ENTRY, l.partition, sizeof(l.partition));
    sector[BS_SIGNATURE] = 0x55;
    sector[BS_SIGNATURE + 1] = 0xAA;
}

void msl_fs_boot_sector(const msl_fs_layout& l, PUCHAR sector)
{
    sector[BS_JUMP] = 0xE9;
    RtlFillMemory(sector + BS_OEM, 8, ' ');
    put16(sector + BS_BYTES_PER_SECTOR, MSL_FS_SECTOR);
    sector[BS_SECTORS_PER_CLUSTER] = l.sectors_per_cluster;
    put16(sector + BS_RESERVED, 1);
    sector[BS_FATS] = 2;
    // 32 sectors of 512 bytes hold 512 directory entries of 32 bytes.
    put16(sector + BS_ROOT_ENTRIES, MSL_FS_ROOT_SECTORS * MSL_FS_SECTOR / 32);
    RtlCopyMemory(sector + BS_FROM_0X13, l.bpb_13_23, sizeof(l.bpb_13_23));
    // This signature tells a reader that the volume ID, label and type text after it are present.
    sector[BS_EXT_SIGNATURE] = 0x29;
    RtlCopyMemory(sector + BS_TYPE, l.fat16 ? "FAT16   " : "FAT12   ", 8);
    sector[BS_SIGNATURE] = 0x55;
    sector[BS_SIGNATURE + 1] = 0xAA;
}

void msl_fs_fat_sector(const msl_fs_layout& l, PUCHAR sector)
{
    // The first two FAT entries are reserved and start with the media byte. Two 12-bit entries
    // take three bytes, F8 FF FF; two 16-bit entries take four, hence the extra 0xFF for FAT16.
    sector[0] = MEDIA_FIXED;
    sector[1] = sector[2] = 0xFF;
    if (l.fat16)
        sector[3] = 0xFF;
}

void msl_fs_root_sector(PUCHAR sector)
{
    // Name and extension fill the 11 bytes in front of the attribute. Cluster and size stay zero,
    // so the entry is an empty file.
    RtlCopyMemory(sector, "MEMSTICKIND", 11);
    sector[DIR_ATTRIBUTE] = ATTR_READ_ONLY_HIDDEN;
}
