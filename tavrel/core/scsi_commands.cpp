// REQUEST SENSE, START STOP UNIT, PREVENT ALLOW MEDIUM REMOVAL, VERIFY(10) and the
// read/write commands.
#include "scsi_layer.h"

#include "cards/sd_protocol.h"
#include "cm.h"
#include "cr.h"
#include "failure_ring.h"
#include "frame/trace.h"

namespace {
constexpr ULONG SECTOR = 512;

// The direction a read or write moves its data in, from its opcode alone: the READ
// opcodes (6, 10, 16) have bit 1 clear, the WRITE opcodes set it.
int rw_opcode_direction(UCHAR op) { return (op & 0x02) ? DATA_TO_DEVICE : DATA_FROM_DEVICE; }
}

int request_sense(cr* cr, srb* srb)
{
    const PUCHAR record = scsi_lun_sense(cr, srb->lun);
    if (srb->request_bufflen == 0 || record == nullptr) {
        CR_FAIL(cr);
        return SCSI_FAIL_NO_SENSE;
    }
    // Only the record is data: an allocation length above 18 leaves the rest unsent.
    scsi_send_reply(record, SCSI_SENSE_LEN, srb);
    set_sense_type(cr, srb->lun, SENSE_NONE);
    return SCSI_OK;
}

int start_stop_unit(cr* cr, srb* srb)
{
    card* card = cm_locate_card(cr->cm, srb->lun);
    if (card == nullptr) {
        set_sense_type(cr, srb->lun, SENSE_NO_MEDIUM);
        return SCSI_FAIL_SENSE;
    }
    srb->resid = LONG(srb->request_bufflen);
    if (srb->cmnd[1] == 0x01)
        return SCSI_OK;
    const bool ready = (card->flags & CARD_READY) != 0;
    switch (srb->cmnd[4]) {
    case 0x00:
        return SCSI_OK;
    case 0x02:
        if (ready)
            eject_card(card);
        return SCSI_OK;
    case 0x01:
    case 0x03:
        if (ready)
            return SCSI_OK;
        set_sense_type(cr, srb->lun, SENSE_NO_MEDIUM);
        CR_FAIL(cr);
        return SCSI_FAIL_SENSE;
    default:
        CR_FAIL(cr);
        return SCSI_FAIL_NO_SENSE;
    }
}

int allow_medium_removal(cr* cr, srb* srb)
{
    srb->resid = 0;
    if (srb->cmnd[4] & 0x01) {
        set_sense_type(cr, srb->lun, SENSE_INVALID_FIELD);
        CR_FAIL(cr);
        return SCSI_FAIL_SENSE;
    }
    return SCSI_OK;
}

int verify(cr* cr, srb* srb)
{
    card* card = cm_locate_card(cr->cm, srb->lun);
    if (card == nullptr) {
        set_sense_type(cr, srb->lun, SENSE_NO_MEDIUM);
        return SCSI_FAIL_SENSE;
    }
    const ULONGLONG lba = scsi_be32(srb->cmnd + 2);
    const ULONGLONG count = scsi_be16(srb->cmnd + 7);
    if (card->capacity >= lba && card->capacity - lba >= count)
        return SCSI_OK;
    set_sense_type(cr, srb->lun, SENSE_INVALID_FIELD);
    CR_FAIL(cr);
    return SCSI_FAIL_SENSE;
}

// SYNCHRONIZE CACHE: what the card acknowledged goes to its media: an open-ended write is
// ended with its stop command and the SD or eMMC card's own cache flushed. It is served,
// not refused as an unknown opcode: the driver turns the cards' volatile caches on, and
// this command is how the disk class makes acknowledged writes safe before a removal or a
// power-down; refused, those writes would stay in the card's cache and be lost.
int synchronize_cache(cr* cr, srb* srb)
{
    card* card = cm_locate_card(cr->cm, srb->lun);
    srb->resid = 0;
    if (card == nullptr || !(card->flags & CARD_READY)) {
        set_sense_type(cr, srb->lun, SENSE_NO_MEDIUM);
        return SCSI_FAIL_SENSE;
    }
    const bool ended = card->cleanup == nullptr || card->cleanup(card) == 0;
    if (!ended || (card->class_id == CARD_CLASS_SD && sd_flush_before_power_cycle(cr, card) != 0)) {
        set_sense_type(cr, srb->lun, SENSE_WRITE_ERROR);
        CR_FAIL(cr);
        return SCSI_FAIL_SENSE;
    }
    return SCSI_OK;
}

int read_write(cr* cr, srb* srb)
{
    card* card = cm_locate_card(cr->cm, srb->lun);
    if (card == nullptr || !(card->flags & CARD_READY) || card->capacity == 0) {
        set_sense_type(cr, srb->lun, SENSE_NO_MEDIUM);
        CR_FAIL(cr);
        return SCSI_FAIL_SENSE;
    }
    ULONGLONG lba = 0;
    ULONG count = 0;
    if (scsi_get_lba_and_len(srb, &lba, &count) != 0) {
        set_sense_type(cr, srb->lun, SENSE_INVALID_FIELD);
        CR_FAIL(cr);
        return SCSI_FAIL_SENSE;
    }
    tav_trace(TAV_DBG_SCSI, "lba=0x%I64x, num=0x%x, card->capacity=0x%I64x\n", lba, count, card->capacity);
    if (lba > card->capacity || count > card->capacity - lba) {
        set_sense_type(cr, srb->lun, SENSE_LBA_OUT_OF_RANGE);
        CR_FAIL(cr);
        return SCSI_FAIL_SENSE;
    }
    if (count == 0) {
        srb->resid = LONG(srb->request_bufflen); // nothing moved, whatever the buffer
        return SCSI_OK;
    }
    // A READ whose request says data-out would write the caller's buffer to the card, a
    // WRITE that says data-in would read and answer GOOD: the opcode decides, a request
    // that contradicts it is malformed.
    if (srb->data_dir != rw_opcode_direction(srb->cmnd[0])) {
        tav_trace(TAV_DBG_ERROR, "opcode %#x with data direction %d refused\n", srb->cmnd[0], srb->data_dir);
        set_sense_type(cr, srb->lun, SENSE_INVALID_FIELD);
        CR_FAIL(cr);
        return SCSI_FAIL_SENSE;
    }
    // The card moves count blocks: they must fit the request's buffer.
    if (ULONGLONG(count) * SECTOR > srb->request_bufflen) {
        tav_trace(TAV_DBG_ERROR, "%u blocks do not fit a buffer of %u bytes\n", count, srb->request_bufflen);
        set_sense_type(cr, srb->lun, SENSE_INVALID_FIELD);
        CR_FAIL(cr);
        return SCSI_FAIL_SENSE;
    }
    const int sense = card_rw(srb, card, lba, count);
    if (sense == 0) {
        srb->resid = 0;
        return SCSI_OK;
    }
    set_sense_type(cr, srb->lun, sense);
    CR_FAIL(cr);
    return SCSI_FAIL_SENSE;
}
