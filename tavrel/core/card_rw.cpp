// Reading and writing a card through its class with retries, and ejecting a card.
#include <ids/kc_chips.h>

#include "cards/sd.h"
#include "cm.h"
#include "cr.h"
#include "cr_events.h"
#include "cr_regs.h"
#include "frame/trace.h"
#include "scsi.h"
#include "scsi_layer.h"

namespace {

constexpr ULONG RW_CHECKS = 0x1D2;

// kc32 gives DDR200 SD cards two more attempts. Only an SD card has an SD block.
int rw_attempts(cr* cr, card* c)
{
    if (cr->device_id != ids::KC32_DEVICE_ID || c->class_id != CARD_CLASS_SD)
        return 4;
    const ULONG type = static_cast<sd_card*>(c->extra)->sd_type;
    return (type & 0x1001) == 0x1000 /* DDR200, not MMC */ ? 6 : 4;
}

} // namespace

int card_rw(srb* srb, card* c, ULONGLONG sector, ULONG count)
{
    cr* cr = c->cm->cr;
    const option& o = cr->option;
    TAV_TRACE(TAV_DBG_CARD, "%s card, sector addr: 0x%I64x, sector cnt: %d\n",
              srb->data_dir == DATA_FROM_DEVICE ? "read" : "write", sector, count);
    TAV_TRACE(TAV_DBG_CARD, "card:%s, lun: %d\n", c->name, c->lun);
    const int sense = check_card_readiness(c, RW_CHECKS, srb->data_dir);
    if (sense != 0)
        return sense;

    const int failed = srb->data_dir == DATA_FROM_DEVICE ? SENSE_READ_ERROR : SENSE_WRITE_ERROR;
    if (o.force_stop_after_rw_fail && (c->flags & FAIL_RW)) {
        TAV_TRACE(TAV_DBG_ERROR, "Stop card RW after RW failed ever\n");
        return failed;
    }
    const int attempts = rw_attempts(cr, c);
    int result = 0;
    for (int i = 0; i < attempts; i++) {
        c->rw_retry = 0;
        c->rw_attempt = i;
        c->rw_sense = 0;
        const int r = c->rw != nullptr ? c->rw(srb, c) : -1;
        // A class that knows why the request failed (a card gone answers "medium not
        // present") gives its own sense; otherwise the direction's.
        const int sense_of_failure = c->rw_sense != 0 ? int(c->rw_sense) : failed;
        if (r != 0 && o.force_stop_after_rw_fail) {
            TAV_TRACE(TAV_DBG_ERROR, "set flag FAIL_RW\n");
            card_set_flag(c, FAIL_RW);
            return sense_of_failure;
        }
        result = r != 0 ? sense_of_failure : 0;
        if (!c->rw_retry)
            break;
        TAV_TRACE(TAV_DBG_CARD, "Retry RW, (i = %d)\n", i);
    }
    return result;
}

void card_rw_step_failed(card* c, int otherwise)
{
    c->rw_sense = cr_detect_card(c->cm->cr, c->class_id) != 0 ? SENSE_NO_MEDIUM : otherwise;
}

void card_rw_card_unusable(card* c)
{
    card_set_flag(c, CARD_OVER_CURRENT);
    c->rw_sense = SENSE_NO_MEDIUM;
}

void eject_card(card* c)
{
    TAV_TRACE(TAV_DBG_CARD, "eject card\n");
    do_remaining_work(c);
    if (c->release != nullptr)
        c->release(c);
    c->capacity = 0;
    card_clear_flag(c, CARD_READY);
    card_set_flag(c, CARD_EJECTED);
    cr_card_status_changed(c->cm->cr);
}
