// Inside the xD card protocol: identification, zone tables and read/write.
#pragma once

#include "xd.h"
#include "zone_entry.h"

struct option;

constexpr ULONG XD_ZONE_BLOCKS = 1024;
constexpr ULONG XD_ZONE_LOGICAL = 1000;
constexpr ULONG XD_SMALL_BLOCKS = 512, XD_SMALL_LOGICAL = 500;
constexpr LONG XD_RING_SIZE = 1200;
constexpr ULONG XD_SPARE_LEN = 11;
constexpr UCHAR XD_DATA_VALID = 0xFF; // spare byte 0 (data status); another value: superseded
constexpr UCHAR XD_BLOCK_GOOD = 0xFF; // spare byte 1
constexpr UCHAR XD_CMD_READ_ID = 0x90, XD_CMD_READ_ID2 = 0x9A;
constexpr UCHAR XD_ID2_SIGNATURE = 0xB5;
constexpr ULONG XD_NO_BLOCK = 0xFFFFFFFF; // a lookup or ring that has no block
constexpr ULONG XD_UNFINISHED_MAX = 8;    // unfinished copies one zone build merges

xd_card* xd_block(card* card);

// --- reset (xd_reset.cpp) ---
int cr_xd_reset_new(cr* cr, card* card);
int xd_comm_reset_xd(cr* cr, card* card);
int xd_comm_check_timing(cr* cr, card* card);
int xd_comm_init_l2p_tbl(cr* cr, card* card);
int xd_comm_switch_clock(cr* cr, card* card);
// Frees every zone's tables and the zone array (release and reset).
void xd_comm_free_tables(cr* cr, card* card);

// --- zones (xd_zones.cpp) ---
int xd_comm_build_l2p_tbl(cr* cr, card* card, ULONG zone);
ULONG xd_comm_get_l2p_tbl(cr* cr, card* card, ULONG zone, ULONG index);
ULONG xd_comm_get_unused_block(cr* cr, card* card, ULONG zone);
void xd_comm_set_unused_block(cr* cr, card* card, ULONG block);
void xd_comm_free_zone(zone_entry* z);
// Erases a block and, once erased, puts it into the ring.
void xd_recycle_block(cr* cr, card* card, ULONG block);
// Marks a block's data superseded (a card without the hook has no mark: 0); 0 or the hook's
// failure (xd_zones.cpp, where the rule is).
int xd_mark_block_superseded(cr* cr, card* card, ULONG block);
// Takes a block whose logical block another complete block now holds off the card: marks
// its data superseded, then erases it; 0 once erased.
int xd_supersede_block(cr* cr, card* card, ULONG block);
// Merges a copy-on-write block left unfinished with the complete block of the same logical
// block (zone-relative table index; XD_NO_OLD_BLOCK: none, the logical block had no block
// before) into a fresh block of the zone (xd_unfinished.cpp).
void xd_merge_unfinished(cr* cr, card* card, ULONG zone, USHORT index, ULONG unfinished, ULONG complete);
// Records a block a failed write leaves carrying its logical block; with the record full
// the blocks in it are superseded first. False when it could not be recorded.
bool xd_give_up_block(cr* cr, card* card, ULONG block);
// Supersedes every block given up (xd_given_up.cpp, where the rule is); 0 when none is
// left, 1 when the card is gone and some are.
int xd_supersede_given_up(cr* cr, card* card);
// The last table index of a zone (+1).
ULONG xd_zone_entries(const xd_card* xd, ULONG zone);

// --- read/write (xd_rw.cpp) ---
int cr_xd_rw_new(cr* cr, card* card, srb* srb, ULONG sector, USHORT count);
int xd_comm_delay_write(cr* cr, card* card);
int xd_comm_prepare_write(cr* cr, card* card, ULONG old_blk, ULONG new_blk, ULONG logical, UCHAR first);
// Pages [first, end) of `new_blk` from `old_blk`, or fresh for the zone-relative `index`
// when there is no old block (XD_NO_OLD_BLOCK); 0 or the hook's failure.
int xd_fill_pages(cr* cr, card* card, ULONG old_blk, ULONG new_blk, USHORT index, UCHAR first, UCHAR end);
int xd_comm_finish_write(cr* cr, card* card, ULONG old_blk, ULONG new_blk, ULONG logical, UCHAR first);
