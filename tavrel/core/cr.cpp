// The chip context record: allocation, binding to its descriptor, its operation tables'
// required slots, and the narrowing of the card manager's mask and capability.
#include "cr.h"

#include "cm.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "scsi.h"
#include "transport.h"

namespace {

// The LUNs a layout covers: the highest nibble of the LUN map plus one in a layout with one
// LUN per class, else 1.
UCHAR lun_count_of(const cr_set_group& group)
{
    if (group.lun_mode == 0 || group.lun_map == 0)
        return 1;
    UCHAR highest = 0;
    for (int i = 0; i < 8; i++) {
        const UCHAR nibble = UCHAR((group.lun_map >> (4 * i)) & 0xF);
        if (nibble > highest)
            highest = nibble;
    }
    return UCHAR(highest + 1);
}

// n when the LUN map gives the n classes of `mask` the LUNs 0 to n-1, one each (every child
// disk then has its card class), else 0. One class alone gives 0: there is nothing to split.
UCHAR luns_one_per_class(ULONG lun_map, UCHAR mask)
{
    ULONG seen = 0;
    int classes = 0;
    for (int i = 0; i < CARD_CLASS_TABLE_SIZE; i++) {
        if ((mask & (1u << i)) == 0)
            continue;
        const ULONG lun = (lun_map >> (4 * i)) & 0xF;
        if (seen & (1u << lun))
            return 0;
        seen |= 1u << lun;
        classes++;
    }
    return classes > 1 && seen == (1u << classes) - 1 ? UCHAR(classes) : 0;
}

} // namespace

ULONGLONG cr_now_ms()
{
    return KeQueryInterruptTime() / 10000;
}

cr* cr_alloc(ULONG extra_size)
{
    TAV_TRACE(TAV_DBG_CHIP, "<--\n");
    auto* c = static_cast<cr*>(tav_alloc_pool_zeroed(sizeof(cr)));
    if (c == nullptr) {
        DbgPrint("ERROR on malloc for card reader\n");
        return nullptr;
    }
    TAV_TRACE(TAV_DBG_CHIP, "cr=%p\n", c);
    if (extra_size != 0) {
        c->extra = tav_alloc_pool_zeroed(LONG(extra_size));
        if (c->extra == nullptr) {
            DbgPrint("ERROR on malloc for extra\n");
            tav_free_pool(c);
            return nullptr;
        }
    }
    TAV_TRACE(TAV_DBG_CHIP, "cr->extra=%p\n", c->extra);
    TAV_TRACE(TAV_DBG_CHIP, "-->\n");
    return c;
}

void cr_release(cr* cr)
{
    if (cr == nullptr)
        return;
    tav_free_pool(cr->extra);
    tav_free_pool(cr);
}

int cr_init(cr* cr, const cr_set* set, transport* tr)
{
    TAV_TRACE(TAV_DBG_CHIP, "<--\n");
    if (tr->cmd_buf == nullptr) {
        DbgPrint("err: buf is NULL\n");
        return CR_NO_MEMORY;
    }
    cr->cmd_buf = tr->cmd_buf;
    cr->cmd_buf_copy = tr->cmd_buf;
    cr->chip_name = set->chip_name;
    cr->vendor_id = set->vendor_id;
    cr->device_id = set->device_id;

    cr->lun_count = lun_count_of(set->group);
    cr->lun_mode = set->group.lun_mode;
    cr->cur_class = -1;
    cr->group = set->group;

    if (set->ops == nullptr || set->ops->init == nullptr) {
        DbgPrint("%s: ERR, init callback is not implemented!\n", set->chip_name);
        return CR_NOT_IMPLEMENTED;
    }
    cr->app_ops = set->app_ops;
    cr->sd_ops_prot = set->sd_ops_prot;
    cr->ms_ops_prot = set->ms_ops_prot;
    cr->xd_ops_prot = set->xd_ops_prot;
    cr->ops = set->ops;
    cr->pm_ops = set->pm_ops;
    TAV_TRACE(TAV_DBG_CHIP, "-->\n");
    return 0;
}

void tav_cr_bind_together(cr* cr, cm* cm, transport* tr, scsi* scsi)
{
    TAV_TRACE(TAV_DBG_CHIP, "cr=%p, cm =%p, tr=%p, scsi=%p\n", cr, cm, tr, scsi);
    cr->cm = cm;
    cr->tr = tr;
    cr->scsi = scsi;
    cm->cr = cr;
    cm->tr = tr;
    tr->cr = cr;
    tr->cm = cm;
    scsi->cr = cr;
    TAV_TRACE(TAV_DBG_CHIP, "cr->cm=%p, cr->tr=%p, cr->scsi=%p\n", cr->cm, cr->tr, cr->scsi);
    TAV_TRACE(TAV_DBG_CHIP, "cm->cr=%p, cm->tr=%p, scsi->cr=%p\n", cm->cr, cm->tr, scsi->cr);
}

void cr_init_options(cr* cr)
{
    if (cr->ops->init_options != nullptr)
        cr->ops->init_options(cr);
    else
        DbgPrint("%s: init_options callback is not implemented\n", cr->chip_name);
}

int cr_init_hw(cr* cr)
{
    if (cr->ops->init == nullptr) {
        DbgPrint("%s: init callback is not implemented\n", cr->chip_name);
        return CR_NOT_IMPLEMENTED;
    }
    return cr->ops->init(cr);
}

int cr_patch_dma(cr* cr)
{
    if (cr->ops->patch_dma == nullptr) {
        DbgPrint("%s: patch_dma callback is not implemented\n", cr->chip_name);
        return CR_NOT_IMPLEMENTED;
    }
    return cr->ops->patch_dma(cr);
}

// Every chip's descriptor has the single-LUN layout (every class on LUN 0). A reader whose
// settings ask for one LUN per card class (VendorLunMode 1) takes layout 1 when the LUN map
// gives the classes its chip serves the LUNs 0 to n-1, one each: each card on its class's
// nibble, one child disk per LUN, the map's nibbles of classes the chip lacks left out.
// Otherwise it keeps the single LUN: a map leaving a LUN without a class (kc42's 0x12 puts SD
// on 2 and Memory Stick on 1) would show a disk that never holds a card, and on an SD-only
// chip the values 1 and 2 mean something else (whether SD Express is offered). The chip's
// straps, read later, only refine settings. Runs before the LUN count is handed to the
// function device and before any card is up.
void cr_choose_lun_layout(cr* cr)
{
    if (cr->option.lun_mode != 1)
        return;
    const UCHAR luns = luns_one_per_class(cr->group.lun_map, cr->group.card_mask);
    if (luns == 0) {
        TAV_TRACE(TAV_DBG_CHIP, "LUN map 0x%x does not give each card class its own LUN, one LUN kept\n",
                  cr->group.lun_map);
        return;
    }
    cr->group.lun_mode = 1;
    cr->lun_mode = 1;
    cr->lun_count = luns;
    cm_set_lun_mode(cr->cm, 1);
    TAV_TRACE(TAV_DBG_CHIP, "one LUN per card class, %d LUNs\n", cr->lun_count);
}

void cr_set_card_mask(cr* cr, ULONG mask)
{
    cr->cm->group.card_mask = UCHAR(mask & cr->group.card_mask);
}

void cr_set_capability(cr* cr, ULONG word)
{
    cr->cm->group.capability = word & cr->group.capability;
}
