// The power gate that wakes the chip for commands that need it, and the dispatcher that
// hands each opcode to its handler.
#include "scsi_layer.h"

#include "cards/ms.h"
#include "cards/sd.h"
#include "cm.h"
#include "cr.h"
#include "cr_led.h"
#include "cr_pm.h"
#include "cr_regs.h"
#include "failure_ring.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "io/polling.h"
#include "tr_pcie.h"
#include "vendor.h"

bool scsi_is_read_write(UCHAR op)
{
    return op == 0x08 || op == 0x0A || op == 0x28 || op == 0x2A || op == 0x88 || op == 0x8A;
}

namespace {

// TEST UNIT READY: the LUN is ready when any of its cards passes. Otherwise the answer of
// a card that is there (a unit attention, a lock) goes before the "no medium" of the LUN's
// empty slots, whichever class the card is of.
// A LUN without card records answers with a no-sense record. Of several cards on one LUN
// the first answer that is not "no medium" is reported, not the last card's: the card
// records of a LUN are walked in class order (SD, Memory Stick, xD), so the last card's
// answer would report a locked SD or Memory Stick card as "no medium" whenever no xD card
// is in, and would swallow a card's unit attention, which is given only once.
int test_unit_ready(cr* cr, srb* srb)
{
    int answer = SENSE_NONE;
    CM_FOR_EACH_CARD(cr->cm, c) {
        if (c->lun != srb->lun)
            continue;
        const int card_answer =
            check_card_readiness(c, CHECK_PRESENT | CHECK_LOCKED_A | CHECK_LOCKED_B | CHECK_UA, srb->data_dir);
        if (card_answer == 0)
            return SCSI_OK;
        if (answer == SENSE_NONE || answer == SENSE_NO_MEDIUM)
            answer = card_answer;
    }
    set_sense_type(cr, srb->lun, answer);
    return SCSI_FAIL_SENSE;
}

// Before a command that does not move SD data, ADMA3 gives SD transfers back: a running
// transfer is let finish (about 250 ms at most), kc51 stops its engines.
void adma3_hand_back(cr* cr, UCHAR op)
{
    if (scsi_is_read_write(op) || op == 0x00 || op == 0x1E) {
        cr->adma3_active = cr->adma3_allowed;
        return;
    }
    if (!cr->adma3_active)
        return;
    UCHAR idle = 0, power = 0;
    if (cr_rd_reg(cr, 0xFF60, &idle) == 0 && cr_rd_reg(cr, 0xFC00, &power) == 0 && idle == 0 && !(power & 0x01))
        cr_wait_sd_transfer_end(cr);
    cr_kc51_stop_adma3_engines(cr);
    cr->adma3_active = 0;
}

// A UHS-II pre-read or pre-write sequence of the ready SD card goes on: the LED already
// blinks for it.
bool uhs2_sequence_open(cr* cr)
{
    card* sd = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
    if (sd == nullptr)
        return false;
    const ULONG state = static_cast<const sd_card*>(sd->extra)->seq_state;
    return state == SD_SEQ_PRE_READ || state == SD_SEQ_PRE_WRITE;
}

// Vendor opcode 0xFA: format and information of the LUN's Memory Stick.
int ms_sp_cmnd(cr* cr, srb* srb)
{
    card* card = cm_locate_card(cr->cm, srb->lun);
    if (card == nullptr || !(card->flags & CARD_READY)) {
        set_sense_type(cr, srb->lun, SENSE_NO_MEDIUM);
        return SCSI_FAIL_SENSE;
    }
    switch (srb->cmnd[2]) {
    case 0xA0: return ms_format_cmnd(card, srb);
    case 0xB0: return ms_get_information(card, srb);
    default: return SCSI_FAIL_NO_SENSE;
    }
}

// While a Memory Stick format runs, only INQUIRY and REQUEST SENSE are answered.
bool format_blocks(cr* cr, srb* srb)
{
    const UCHAR op = srb->cmnd[0];
    if (op == 0x03 || op == 0x12 || !ms_format_in_progress(cm_locate_card(cr->cm, srb->lun)))
        return false;
    set_sense_data(cr, srb->lun, 0x70, 0x02, 0, 0x04, 0x04, 0, 0);
    CR_FAIL(cr);
    return true;
}

} // namespace

int scsi_cmd_needs_hardware(const srb* srb)
{
    const UCHAR* c = srb->cmnd;
    switch (c[0]) {
    case 0x00:
    case 0x03:
    case 0x12:
    case 0x1A:
    case 0x1E:
    case 0x25:
    case 0x85:
    case 0x5A:
        return 0;
    case 0xF0:
        // Commands that reach the chip's registers, PHY, configuration space or DMA
        // engine need it awake as much as a read does.
        if (vendor_reaches_chip(srb))
            return 1;
        if (c[1] != 0x0A && c[1] != 0x10)
            return 0;
        if (c[1] == 0x10) {
            switch (c[2]) {
            case 0x0A:
            case 0x1A:
            case 0x33:
            case 0x34:
            case 0x40:
            case 0x41:
            case 0x70:
            case 0x71:
                return 1;
            default:
                return 0;
            }
        }
        return 1;
    default:
        return 1;
    }
}

int scsi_pm(srb* srb, cr* cr)
{
    const LONG state = cr->tavx_stat;
    const UCHAR op = srb->cmnd[0];
    if (scsi_cmd_needs_hardware(srb)) {
        cr->idle_counter = 0;
        // A card interrupt or a wake sets the run state at once and leaves the power
        // level to the polling thread's next pass: the run state alone does not say the
        // link is out of ASPM.
        if (state != TAVX_STAT_RUN || cr->pm_level != PM_LEVEL_FULL_ON) {
            cr_set_stat(cr, TAVX_STAT_RUN);
            cr_pm_update_pm_real(cr);
            cr_wakeup_polling_thread(cr);
        }
        if ((op == 0x08 || op == 0x0A || op == 0x28 || op == 0x2A) && !uhs2_sequence_open(cr) &&
            !tav_test_bit(PM_EVENT_HOST_LED, &cr->pm_event))
            cr_enable_auto_blink(cr);
        return 0;
    }
    if (state != TAVX_STAT_SS)
        return 0;
    static const UCHAR no_medium[SCSI_SENSE_LEN] = {0x70, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x3A};
    static const UCHAR invalid_field[SCSI_SENSE_LEN] = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24};
    if (op == 0x00) {
        const bool ready = cm_lun_accessible(cr->cm, srb->lun) != 0;
        srb->status = ready ? 0 : 2;
        if (!ready)
            RtlCopyMemory(srb->sense_data, no_medium, SCSI_SENSE_LEN);
    } else if (op == 0x1E) {
        const bool prevent = (srb->cmnd[4] & 0x01) != 0;
        srb->status = prevent ? 2 : 0;
        if (prevent)
            RtlCopyMemory(srb->sense_data, invalid_field, SCSI_SENSE_LEN);
    }
    switch (op) {
    case 0x00:
    case 0x03:
    case 0x04:
    case 0x12:
    case 0x15:
    case 0x1A:
    case 0x1E:
    case 0x23:
    case 0x25:
    case 0x2F:
    case 0x5A:
    case 0xF0:
        return 0;
    default:
        return SCSI_BLOCKED;
    }
}

int scsi_handler(srb* srb, cr* cr)
{
    const UCHAR op = srb->cmnd[0];
    if (srb->lun >= SCSI_MAX_LUNS) {
        tav_trace(TAV_DBG_ERROR, "LUN %u beyond the sense records\n", srb->lun);
        return SCSI_FAIL_NO_SENSE;
    }
    srb->resid = LONG(srb->request_bufflen);
    if (format_blocks(cr, srb))
        return SCSI_FAIL_SENSE;
    if (cr_has_adma3(cr))
        adma3_hand_back(cr, op);
    tav_trace(TAV_DBG_CQ, ">>srb->cmnd[0] = %x\n", op);
    switch (op) {
    case 0x00:
        return test_unit_ready(cr, srb);
    case 0x03:
        return request_sense(cr, srb);
    case 0x04:
    case 0x15:
    case 0x55:
        return SCSI_OK;
    case 0x08:
    case 0x0A:
    case 0x28:
    case 0x2A:
    case 0x88:
    case 0x8A:
        return read_write(cr, srb);
    case 0x12:
        return inquiry(cr, srb);
    case 0x1A:
    case 0x5A:
        return mode_sense(cr, srb);
    case 0x1B:
        return start_stop_unit(cr, srb);
    case 0x1E:
        return allow_medium_removal(cr, srb);
    case 0x23:
        return read_format_capacity(cr, srb);
    case 0x25:
        return read_capacity(cr, srb);
    case 0x2F:
        return verify(cr, srb);
    case 0x35:
        return synchronize_cache(cr, srb);
    case 0x9E:
        return read_capacity16(cr, srb);
    case 0xF0:
        return vendor_cmnd(cr, srb);
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3:
    case 0xD4:
    case 0xD6:
        return sd_cprm_cmnd(cr, srb);
    case 0xA3:
        return mg_send_key(cr, srb);
    case 0xA4:
        return mg_report_key(cr, srb);
    case 0xFA:
        return ms_sp_cmnd(cr, srb);
    case 0xA2:
    case 0xB5:
    case 0xEC:
    case 0xED:
        return sd_ge_cmnd(cr, srb);
    default:
        set_sense_type(cr, srb->lun, SENSE_INVALID_FIELD);
        return SCSI_FAIL_SENSE;
    }
}
