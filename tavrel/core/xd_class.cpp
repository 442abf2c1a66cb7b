// The xD card class of the core: each operation runs only when the chip supplies an xD
// operation table (no chip of this driver does; a chip module that does fills every slot).
#include "cards/xd_protocol.h"
#include "cm.h"
#include "cr.h"
#include "cr_events.h"
#include "cr_set.h"
#include "failure_ring.h"
#include "scsi_layer.h"
#include "frame/trace.h"

namespace {

cr* cr_of(card* card) { return card->cm->cr; }

bool has_table(cr* cr)
{
    if (cr->xd_ops_prot != nullptr)
        return true;
    DbgPrint("Either cr->xd_ops_prot or cr->xd_ops is assigned\n");
    return false;
}

int not_implemented(cr* cr, const char* what)
{
    DbgPrint("%s: %s callback is not implemented\n", cr->chip_name != nullptr ? cr->chip_name : "", what);
    return -1;
}

} // namespace

xd_card* xd_block(card* card) { return static_cast<xd_card*>(card->extra); }

int cr_xd_reset(card* card)
{
    cr* cr = cr_of(card);
    return has_table(cr) ? cr_xd_reset_new(cr, card) : -1;
}

int cr_xd_disable(card* card)
{
    cr* cr = cr_of(card);
    if (!has_table(cr))
        return -1;
    TAV_TRACE(TAV_DBG_XD, "<--\n");
    return cr->xd_ops_prot->xd_disable != nullptr ? cr->xd_ops_prot->xd_disable(cr, card)
                                                  : not_implemented(cr, "xd_disable");
}

// A write left pending is finished before the chip's clean-up; its failure is reported.
int cr_xd_cleanup(card* card)
{
    cr* cr = cr_of(card);
    if (!has_table(cr))
        return -1;
    TAV_TRACE(TAV_DBG_XD, "<--\n");
    if (xd_block(card) != nullptr && xd_comm_delay_write(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return cr->xd_ops_prot->xd_cleanup != nullptr ? cr->xd_ops_prot->xd_cleanup(cr, card)
                                                  : not_implemented(cr, "xd_cleanup");
}

// The zone tables go with the card; a pending write, or the mark of a block a failed write
// gave up, cannot reach a card that is gone.
int cr_xd_release(card* card)
{
    cr* cr = cr_of(card);
    if (!has_table(cr))
        return -1;
    TAV_TRACE(TAV_DBG_XD, "<--\n");
    if (xd_block(card) != nullptr) {
        xd_block(card)->delay_pending = 0;
        xd_block(card)->given_up_cnt = 0;
        xd_comm_free_tables(cr, card);
    }
    return cr->xd_ops_prot->xd_release != nullptr ? cr->xd_ops_prot->xd_release(cr, card)
                                                  : not_implemented(cr, "xd_release");
}

void cr_xd_free_memory(card* card)
{
    if (xd_block(card) != nullptr)
        xd_comm_free_tables(cr_of(card), card);
}

int cr_xd_rw(srb* srb, card* card)
{
    cr* cr = cr_of(card);
    if (!has_table(cr))
        return -1;
    ULONGLONG lba = 0;
    ULONG count = 0;
    if (scsi_get_lba_and_len(srb, &lba, &count) != 0 || count > 0xFFFF || lba >= card->capacity ||
        count > card->capacity - lba) {
        CR_FAIL(cr);
        return 1;
    }
    return cr_xd_rw_new(cr, card, srb, ULONG(lba), USHORT(count));
}
