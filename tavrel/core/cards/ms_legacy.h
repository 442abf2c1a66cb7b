// Inside the legacy (non-PRO) Memory Stick protocol: the card's legacy register set and
// commands, the block commands, the boot block and segment tables, and the read/write
// with copy-on-write blocks.
#pragma once

#include "ms_protocol.h"
#include "zone_entry.h"

// Card registers of the legacy register set.
constexpr UCHAR MS_LEG_EXTRA = 0x16; // extra data, 9 registers
constexpr ULONG MS_EXTRA_LEN = 9;
constexpr UCHAR MS_LEG_PARAM_LEN = 6; // system parameter, 0, block (3 bytes), access mode, page: 0x10-0x15
constexpr UCHAR MS_SYS_PARAM_SERIAL = 0x80, MS_SYS_PARAM_LEGACY_4BIT = 0x88;

// Access modes (card register 0x14).
constexpr UCHAR MS_ACCESS_BLOCK = 0x00, MS_ACCESS_PAGE = 0x20, MS_ACCESS_EXTRA = 0x40, MS_ACCESS_FLAG = 0x80;

// Commands (SET_CMD).
constexpr UCHAR MS_CMD_RESET = 0x3C, MS_CMD_BLOCK_READ = 0xAA, MS_CMD_BLOCK_WRITE = 0x55, MS_CMD_BLOCK_ERASE = 0x99,
                MS_CMD_BLOCK_END = 0x33, MS_CMD_CLEAR_BUF = 0xC3;

// Overwrite flag (extra byte 0) and management flag (extra byte 1).
constexpr UCHAR MS_OW_BLOCK_GOOD = 0x80, MS_OW_PAGE_GOOD = 0x60, MS_OW_UPDATE = 0x10;
constexpr UCHAR MS_MG_SYSTEM = 0x04, MS_MG_TABLE = 0x08, MS_MG_COPY_OK = 0x30;
constexpr UCHAR MS_OW_NEW_PAGE = 0xF8;       // a good page of a good block, not an update source
constexpr UCHAR MS_OW_UPDATE_SOURCE = 0xEF;  // clears the update-status bit only
constexpr UCHAR MS_OW_LOST_DEST = 0x98;      // a destination page whose source was uncorrectable
constexpr UCHAR MS_OW_LOST_SOURCE0 = 0xA8, MS_OW_LOST_SOURCE = 0xB8;
constexpr UCHAR MS_STATUS0_BF = 0x10; // status register 0: the card's page buffer is full
constexpr UCHAR MS_UPDATE_FAIL_LOST = 0x80;

// err_code of the legacy commands beyond ms.h.
constexpr UCHAR MS_ERR_NO_DATA_REQ = 0x01;

// Segments: 512 physical blocks, 494 logical blocks in segment 0 and 496 in each other.
constexpr ULONG MS_SEGMENT_BLOCKS = 512;
constexpr ULONG MS_MAX_SEGMENTS = 16;
constexpr LONG MS_RING_SIZE = 512;
extern const USHORT ms_seg_log_start[MS_MAX_SEGMENTS + 1];

// Result of a segment build that ran out of unused blocks: the card is now write
// protected and the table may have holes; reads go on.
constexpr int MS_BUILD_NO_FREE = 2;

// --- block commands (ms_legacy_cmds.cpp) ---
int ms_comm_read_sysinfo(cr* cr, card* card);
int ms_comm_read_block_contents(cr* cr, card* card, ULONG block, PUCHAR contents);
int ms_comm_read_page(cr* cr, card* card, USHORT block, UCHAR page);
int ms_read_extra_data(cr* cr, card* card, USHORT block, UCHAR page, PUCHAR buf, ULONG len);
int ms_write_extra_data(cr* cr, card* card, USHORT block, UCHAR page, const UCHAR* buf, ULONG len);
int ms_erase_block(cr* cr, card* card, USHORT block);
int ms_set_bad_block(cr* cr, card* card, USHORT block);
int ms_init_page(cr* cr, card* card, USHORT block, USHORT logical, UCHAR first, UCHAR end);
int ms_copy_page(cr* cr, card* card, USHORT src, USHORT dst, USHORT logical, UCHAR first, UCHAR end);
// The INT register (GET_INT through the page buffer); 0 or 1.
int ms_legacy_get_int(cr* cr, card* card, PUCHAR value);
// GET_INT with err_code cleared first; 1 when it fails or the card did not acknowledge.
int ms_legacy_int(cr* cr, card* card, PUCHAR value);
// 1 (err_code 0x20, failure recorded) when the slot has no card.
int ms_card_gone(cr* cr, card* card);
// The six-byte parameter block of a block or page access.
void ms_param_block(const ms_card* ms, USHORT block, UCHAR access, UCHAR page, UCHAR out[MS_LEG_PARAM_LEN]);
// The extra data of a new page carrying `logical`.
void ms_new_page_extra(UCHAR overwrite, USHORT logical, UCHAR out[MS_EXTRA_LEN]);

// --- boot block and segment tables (ms_legacy_reset.cpp, ms_legacy_tables.cpp) ---
int ms_comm_reset_ms(cr* cr, card* card);
int ms_comm_init_l2p_tbl(cr* cr, card* card);
int ms_comm_build_l2p_tbl(cr* cr, card* card, ULONG segment);
int ms_resolve_l2p_conflict(cr* cr, card* card, USHORT p, ULONG index, UCHAR update_p, UCHAR update_m);
USHORT ms_get_unused_block(cr* cr, card* card, ULONG segment);
// Puts an erased block back into its segment's ring; 0 or 1 (no such segment, full ring).
int ms_set_unused_block(cr* cr, card* card, USHORT block);
// The segment of a logical block; MS_MAX_SEGMENTS when the card has none for it.
ULONG ms_segment_of(const ms_card* ms, ULONG logical);
zone_entry* ms_segment(ms_card* ms, ULONG segment);
void ms_free_l2p_tbl(cr* cr, card* card);

// --- read and write (ms_legacy_rw.cpp) ---
int ms_ms_rw_multi_sector(srb* srb, cr* cr, card* card, ULONG sector, USHORT count);
