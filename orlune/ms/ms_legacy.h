// Legacy Memory Stick internals shared by its page operations, its
// translation table and its read/write: the page request, the extra-data
// layout, the boot block layout and the translation-table geometry.
#pragma once

#include "ms_host.h"

// Legacy commands (SET_CMD).
constexpr UCHAR MSL_CMD_BLOCK_READ = 0xAA, MSL_CMD_BLOCK_WRITE = 0x55, MSL_CMD_BLOCK_ERASE = 0x99,
                MSL_CMD_CLEAR_BUF = 0xC3, MSL_CMD_FLASH_STOP = 0xCC;
// Access modes (CMD parameter).
constexpr UCHAR MSL_MODE_PAGE = 0x20, MSL_MODE_EXTRA = 0x40, MSL_MODE_FLAG = 0x80;
// Card registers of the legacy set.
constexpr UCHAR MSL_REG_STATUS1 = 0x03, MSL_REG_EXTRA = 0x16;
constexpr UCHAR MSL_STATUS0_MALFUNCTION = 0x40;
constexpr UCHAR MSL_STATUS1_UNCORRECTABLE = 0x15; // data, extra data or flag

// Overwrite flag (extra data byte 0) bits and the values the driver writes.
constexpr UCHAR MSL_OW_BLOCK_GOOD = 0x80, MSL_OW_UPDATE = 0x10, MSL_OW_STATUS_MASK = 0xE0;
constexpr UCHAR MSL_OW_WRITTEN = 0xF8, MSL_OW_REPLACING = 0xEF, MSL_OW_BAD_BLOCK = 0x7F,
                MSL_OW_BAD_PAGE = 0xBF, MSL_OW_COPY_SOURCE_FAILED = 0x9F;
// Management flag (extra data byte 1) bits.
constexpr UCHAR MSL_MG_NOT_SYSTEM = 0x04, MSL_MG_COPY_ALLOWED = 0x30;
constexpr USHORT MSL_NO_BLOCK = 0xFFFF; // table entry or logical address: none

// The four extra-data bytes as the card returns them.
struct msl_extra {
    UCHAR overwrite;
    UCHAR management;
    UCHAR logical[2]; // big-endian
};
static_assert(sizeof(msl_extra) == 4, "msl_extra layout");
static_assert(offsetof(msl_extra, logical) == 2, "msl_extra layout");

// Segments of 512 physical blocks: 494 logical blocks in segment 0, 496 in
// every other; entries 496..511 of a segment's table are its free list.
constexpr ULONG MSL_SEGMENT_BLOCKS = 512, MSL_SEG0_LOGICAL = 494, MSL_SEG_LOGICAL = 496, MSL_FREE_SLOTS = 16;

// Geometry of the card the boot block described.
inline ULONG msl_segments(const ms* ms) { return ms->mcard.wTotalBlockNum / MSL_SEGMENT_BLOCKS; }
inline ULONG msl_logical_blocks(const ms* ms)
{
    return ms->mcard.bBlockSize ? ms->mcard.total_lba / ms->mcard.bBlockSize : 0;
}
inline ULONG msl_segment_of_logical(ULONG logical)
{
    return logical < MSL_SEG0_LOGICAL ? 0 : 1 + (logical - MSL_SEG0_LOGICAL) / MSL_SEG_LOGICAL;
}
inline ULONG msl_first_logical_of_segment(ULONG segment)
{
    return segment == 0 ? 0 : MSL_SEG0_LOGICAL + (segment - 1) * MSL_SEG_LOGICAL;
}
// Blocks no table build or format erases: the boot blocks and what lies before the first one.
inline bool msl_in_boot_area(const ms* ms, USHORT block)
{
    return block <= ms->mcard.bBootBlockAdr0 || block == ms->boot_second;
}

// read_flags bit: the last page read may not be copied.
constexpr UCHAR MSL_READ_COPY_PROTECTED = 0x02;

// One page operation, built on the caller's stack.
struct ms_page_request {
    USHORT phy_block;
    UCHAR cmd_param; // access mode
    UCHAR page;
    UCHAR overwrite_flag;
    USHORT log_block;
    PUCHAR buffer;
};

// ---- page operations (ms_legacy_page.cpp): 0 or the failure ----
ULONG msi_read_extra_data_only_by_page(ms* ms, ms_page_request* req);
ULONG msi_read_page_data(ms* ms, ms_page_request* req);
ULONG msi_read_boot_block_data(ms* ms, ms_page_request* req);
ULONG msi_write_page_data(ms* ms, ms_page_request* req);
ULONG msi_set_logblock_adr(ms* ms, ms_page_request* req);
ULONG msi_overwrite_extra_data(ms* ms, ms_page_request* req, UCHAR flag);
ULONG msi_erase_block_and_forget_it(ms* ms, ms_page_request* req);
ULONG msi_erase_block_and_put_to_table(ms* ms, ms_page_request* req);
ULONG msi_copy_page(ms* ms, ms_page_request* src, ms_page_request* dst);
ULONG msi_reset(ms* ms);
// The extra data of page 0 of a block into *e: 0, or the failure.
ULONG msi_read_extra(ms* ms, USHORT block, msl_extra* e);

// ---- free blocks and the table (ms_legacy_table.cpp) ----
void msi_put_free_block(ms* ms, USHORT block);
ULONG msi_check_free_block_count(ms* ms, ULONG segment);
ULONG msi_evenly_find_freeblock(ms* ms, ms_page_request* req);
// The table entry of a logical block (MSL_NO_BLOCK when unmapped or out of range).
USHORT msi_get_phy_block(const ms* ms, USHORT logical);
void msi_update_trans_table(ms* ms, USHORT logical, USHORT phy);
bool msi_check_disabled_block(const ms* ms, USHORT block);
ULONG msi_make_trans_table(ms* ms);

// ---- full format (ms_legacy_erase.cpp) ----
// One segment of the full format's erase, from wMsFtmCurBlkAdr: 0 or the failure.
ULONG msi_erase_all_blocks(ms* ms);

inline USHORT msl_logical(const msl_extra& e) { return static_cast<USHORT>(e.logical[0] << 8 | e.logical[1]); }
