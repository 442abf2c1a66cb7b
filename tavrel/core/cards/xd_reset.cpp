// xD reset: identification through the chip's hooks, the access timing whose device code
// is stable, the geometry that code gives, the zone array and the clock switch.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_clock.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "core/failure_ring.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "xd_protocol.h"

namespace {

constexpr int XD_TIMINGS = 4;
// Repeat reads that must all return the same device code before a timing is accepted; the first
// mismatch rejects it.
constexpr int XD_ID_CONFIRMS = 10;

struct geometry {
    UCHAR dev_code;
    ULONG zones;
    ULONG capacity;
    UCHAR page_shift;
    UCHAR addr_cycles;
    bool small;
};

// Capacity counts 512-byte pages and equals zones x logical blocks per zone x pages per block:
// 0xE3 gives 1 x 500 x 16 = 8000, 0x75 gives 2 x 1000 x 32 = 64000. A new row must keep this
// relation.
constexpr geometry geometries[] = {
    {0xE3, 1, 8000, 4, 3, true},      {0xE5, 1, 8000, 4, 3, true},      {0xE6, 1, 16000, 4, 3, false},
    {0x73, 1, 32000, 5, 3, false},    {0x75, 2, 64000, 5, 3, false},    {0x76, 4, 128000, 5, 4, false},
    {0x79, 8, 256000, 5, 4, false},   {0x71, 16, 512000, 5, 4, false},  {0xDC, 32, 1024000, 5, 4, false},
    {0xD3, 64, 2048000, 5, 4, false}, {0xD5, 128, 4096000, 5, 4, false},
};

// Null for a code outside the table, which the timing search takes as a reason to try the next
// timing.
const geometry* geometry_of(UCHAR dev_code)
{
    for (const geometry& g : geometries)
        if (g.dev_code == dev_code)
            return &g;
    return nullptr;
}

int read_id(cr* cr, card* card, UCHAR command, UCHAR id[4])
{
    const int r = cr->xd_ops_prot->xd_read_id_cmd(cr, card, command, id, 4);
    if (r != 0)
        CR_FAIL(cr);
    return r;
}

} // namespace

// Needs zone_cnt as it was when the array was allocated. The pointer is cleared at the end, so a
// second call does nothing.
void xd_comm_free_tables(cr*, card* card)
{
    xd_card* xd = xd_block(card);
    if (xd->zone_tbl == nullptr)
        return;
    for (ULONG z = 0; z < xd->zone_cnt; z++)
        xd_comm_free_zone(&xd->zone_tbl[z]);
    tav_free_pool(xd->zone_tbl);
    xd->zone_tbl = nullptr;
}

int cr_xd_reset_new(cr* cr, card* card)
{
    TAV_TRACE(TAV_DBG_XD, "<--\n");
    xd_card* xd = xd_block(card);
    if (xd == nullptr) {
        TAV_TRACE(TAV_DBG_XD, "xd_card is NULL\n");
        return 1;
    }
    xd_comm_free_tables(cr, card); // an earlier card's tables
    // Must follow the free above, since it wipes the array pointer and the zone count the free
    // relies on. It also drops any pending write and the given-up record.
    RtlZeroMemory(xd, sizeof(*xd));
    // Zero would name block 0 as reserved, so "none" has to be set explicitly after the wipe.
    xd->rsv_block = 0xFFFF;
    if (cr->xd_ops_prot->xd_prepare_init != nullptr)
        cr->xd_ops_prot->xd_prepare_init(cr);
    int r = xd_comm_reset_xd(cr, card);
    if (r == 0)
        r = xd_comm_init_l2p_tbl(cr, card);
    if (r != 0) {
        CR_FAIL(cr);
        return r;
    }
    // Published only once identification and allocation have both succeeded; a failed reset leaves
    // this field untouched.
    card->capacity = xd->capacity;
    TAV_TRACE(TAV_DBG_XD, "-->\n");
    return 0;
}

int xd_comm_reset_xd(cr* cr, card* card)
{
    TAV_TRACE(TAV_DBG_XD, "<--\n");
    const xd_ops_prot* ops = cr->xd_ops_prot;
    // An absent hook counts as a failure here, and the reset step runs only after the preparation
    // succeeded.
    if (ops->xd_prepare_reset == nullptr || ops->xd_prepare_reset(cr, card) != 0 || ops->xd_reset_step == nullptr ||
        ops->xd_reset_step(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    int r = xd_comm_check_timing(cr, card);
    if (r != 0) {
        CR_FAIL(cr);
        return r;
    }
    UCHAR id[4] = {};
    if ((r = read_id(cr, card, XD_CMD_READ_ID2, id)) != 0)
        return r;
    TAV_TRACE(TAV_DBG_XD, "READ_xD_ID: 0x%x 0x%x 0x%x 0x%x\n", id[0], id[1], id[2], id[3]);
    // The second ID command confirms the card type: its third byte must be the signature, whatever
    // device code the timing search accepted.
    if (id[2] != XD_ID2_SIGNATURE) {
        CR_FAIL(cr);
        return 1;
    }
    if ((r = ops->xd_post_id_init(cr, card)) != 0) {
        CR_FAIL(cr);
        return r;
    }
    TAV_TRACE(TAV_DBG_XD, "-->\n");
    return 0;
}

// Tries timings 0 to 3 in order and keeps the first whose device code is known and stable. A
// refused timing, an unknown code or a changing code moves on to the next; a missing card or a
// failed ID read ends the search at once.
int xd_comm_check_timing(cr* cr, card* card)
{
    xd_card* xd = xd_block(card);
    for (int t = 0; t < XD_TIMINGS; t++) {
        if (cr_detect_card(cr, CARD_CLASS_XD) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        if (cr->xd_ops_prot->xd_set_timing(cr, card, t) != 0)
            continue;
        UCHAR id[4] = {};
        int r = read_id(cr, card, XD_CMD_READ_ID, id);
        if (r != 0)
            return r;
        TAV_TRACE(TAV_DBG_XD, "READ_ID: 0x%x 0x%x 0x%x 0x%x\n", id[0], id[1], id[2], id[3]);
        xd->dev_code = id[1];
        const geometry* g = geometry_of(xd->dev_code);
        if (g == nullptr)
            continue;
        xd->zone_cnt = g->zones;
        xd->capacity = g->capacity;
        xd->page_shift = g->page_shift;
        // With page_shift 5 the mask is 31, so sector 70 falls in logical block 70 >> 5 = 2, page
        // 70 & 31 = 6.
        xd->page_mask = UCHAR((1u << g->page_shift) - 1);
        xd->addr_cycles = g->addr_cycles;
        if (g->small)
            xd->xd_flags |= XD_FLAG_SMALL;
        bool stable = true;
        for (int i = 0; i < XD_ID_CONFIRMS && stable; i++) {
            if ((r = read_id(cr, card, XD_CMD_READ_ID, id)) != 0)
                return r;
            stable = id[1] == xd->dev_code;
        }
        if (stable)
            return 0;
    }
    // No timing held, so page geometry and capacity left by a rejected attempt are cleared.
    xd->page_shift = xd->page_mask = xd->addr_cycles = 0;
    xd->capacity = 0;
    CR_FAIL(cr);
    return 1;
}

// Allocates only the array of zone entries; read/write builds a zone's own tables when it first
// touches that zone.
int xd_comm_init_l2p_tbl(cr* cr, card* card)
{
    xd_card* xd = xd_block(card);
    TAV_TRACE(TAV_DBG_XD, "xd_comm_init_l2p_tbl: zone_cnt = %d\n", xd->zone_cnt);
    if (xd->zone_cnt == 0) {
        CR_FAIL(cr);
        return 1;
    }
    const ULONG bytes = xd->zone_cnt * sizeof(zone_entry);
    TAV_TRACE(TAV_DBG_XD, "Buffer size for l2p table is %d\n", bytes);
    xd->zone_tbl = static_cast<zone_entry*>(tav_alloc_buffer(LONG(bytes)));
    if (xd->zone_tbl == nullptr) {
        CR_FAIL(cr);
        return 5;
    }
    // Zeroed entries read as not built and without tables, which is what the lookup and the free
    // code test.
    RtlZeroMemory(xd->zone_tbl, bytes);
    return 0;
}

// Read/write and the finishing of a pending write call this before their card hooks; the clock is
// switched only if the card could be selected.
int xd_comm_switch_clock(cr* cr, card* card)
{
    if (cr_select_card(cr, card) != 0 || cr_switch_clock(cr, card, int(xd_block(card)->xd_clock)) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}
