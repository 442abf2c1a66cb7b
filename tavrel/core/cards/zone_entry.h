// The table record of one legacy Memory Stick segment or one xD zone: its
// logical-to-physical table, its ring of unused (erased) blocks and, for a Memory
// Stick, the defective blocks of the boot block's list that fall in it.
#pragma once

#include <nt/kernel.h>

constexpr USHORT ZONE_NO_BLOCK = 0xFFFF;
constexpr ULONG ZONE_DEFECTS = 10;

struct zone_entry {
    PUSHORT l2p_table;  // physical block per logical block of the zone; ZONE_NO_BLOCK: none
    PUSHORT free_table; // ring of unused blocks; a taken entry reads ZONE_NO_BLOCK
    USHORT defect_list[ZONE_DEFECTS];
    LONG set_index;
    LONG get_index;
    LONG unused_cnt;
    LONG defect_cnt;
    ULONG built;
};
static_assert(offsetof(zone_entry, free_table) == sizeof(PVOID) &&
                  offsetof(zone_entry, defect_list) == 2 * sizeof(PVOID) &&
                  offsetof(zone_entry, set_index) == 2 * sizeof(PVOID) + 2 * ZONE_DEFECTS &&
                  offsetof(zone_entry, built) == 2 * sizeof(PVOID) + 2 * ZONE_DEFECTS + 16,
              "zone_entry layout");

// Puts a block at the ring's write index; false (nothing stored) when the ring is full.
bool zone_ring_put(zone_entry* z, USHORT block, LONG ring_size);
// Takes the block at the read index; ZONE_NO_BLOCK when the ring is empty.
USHORT zone_ring_take(zone_entry* z, LONG ring_size);
// Both arrays of a zone freed and the ring emptied; `built` cleared.
void zone_free_tables(zone_entry* z);
// Allocates a zone's missing arrays, fills both with ZONE_NO_BLOCK and empties the ring;
// false when an allocation fails (both arrays then freed).
bool zone_alloc_tables(zone_entry* z, ULONG l2p_entries, ULONG ring_entries);
