// The unused-block ring and the table arrays of a Memory Stick segment or an xD zone.
#include "frame/kernel_helpers.h"
#include "zone_entry.h"

// Blocks leave the ring in the order they were put in. The two indices are equal both when it is
// full and when it is empty, so unused_cnt tells these apart. zone_alloc_tables must run before
// the first put, and can run again after zone_free_tables.
bool zone_ring_put(zone_entry* z, USHORT block, LONG ring_size)
{
    // A zone holds fewer blocks than its ring, so a full ring means a block came twice.
    if (z->unused_cnt >= ring_size || z->set_index < 0 || z->set_index >= ring_size)
        return false;
    z->free_table[z->set_index] = block;
    // With a ring_size of 4, a put at index 3 wraps to 0.
    z->set_index = z->set_index + 1 == ring_size ? 0 : z->set_index + 1;
    z->unused_cnt++;
    return true;
}

USHORT zone_ring_take(zone_entry* z, LONG ring_size)
{
    // A ring whose tables were freed reads as empty.
    if (z->free_table == nullptr || z->unused_cnt <= 0 || z->get_index < 0 || z->get_index >= ring_size)
        return ZONE_NO_BLOCK;
    const USHORT block = z->free_table[z->get_index];
    z->free_table[z->get_index] = ZONE_NO_BLOCK;
    z->get_index = z->get_index + 1 == ring_size ? 0 : z->get_index + 1;
    z->unused_cnt--;
    return block;
}

void zone_free_tables(zone_entry* z)
{
    if (z == nullptr)
        return;
    // Were built left set, xd_comm_build_l2p_tbl would return early and not refill the zone.
    z->built = 0;
    z->set_index = z->get_index = z->unused_cnt = 0;
    tav_free_pool(z->l2p_table);
    tav_free_pool(z->free_table);
    z->l2p_table = nullptr;
    z->free_table = nullptr;
}

bool zone_alloc_tables(zone_entry* z, ULONG l2p_entries, ULONG ring_entries)
{
    // An array still held is reused, its old entries overwritten below.
    if (z->l2p_table == nullptr)
        z->l2p_table = static_cast<PUSHORT>(tav_alloc_buffer(LONG(l2p_entries * sizeof(USHORT))));
    if (z->free_table == nullptr)
        z->free_table = static_cast<PUSHORT>(tav_alloc_buffer(LONG(ring_entries * sizeof(USHORT))));
    if (z->l2p_table == nullptr || z->free_table == nullptr) {
        zone_free_tables(z);
        return false;
    }
    // Two 0xFF bytes make each USHORT 0xFFFF, which is ZONE_NO_BLOCK.
    RtlFillMemory(z->l2p_table, l2p_entries * sizeof(USHORT), 0xFF);
    RtlFillMemory(z->free_table, ring_entries * sizeof(USHORT), 0xFF);
    z->set_index = z->get_index = z->unused_cnt = 0;
    return true;
}
