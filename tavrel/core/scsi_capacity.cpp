// READ CAPACITY(10) and (16) and READ FORMAT CAPACITIES, in 512-byte blocks.
#include "scsi_layer.h"

#include "cards/sd.h"
#include "cm.h"
#include "cr.h"
#include "failure_ring.h"
#include "frame/trace.h"

namespace {

// The LUN's card when it can answer a capacity command, else the sense set and NULL.
card* capacity_card(cr* cr, srb* srb)
{
    card* card = cm_locate_card(cr->cm, srb->lun);
    if (card == nullptr) {
        tav_trace(TAV_DBG_SCSI, "media not present\n");
        set_sense_type(cr, srb->lun, SENSE_NO_MEDIUM);
        return nullptr;
    }
    const int sense = check_card_readiness(card, CHECK_PRESENT | CHECK_UA, srb->data_dir);
    if (sense != 0) {
        tav_trace(TAV_DBG_SCSI, "media not ready\n");
        set_sense_type(cr, srb->lun, sense);
        return nullptr;
    }
    return card;
}

bool is_sduc(const card* card)
{
    if (card->class_id != CARD_CLASS_SD || card->extra == nullptr)
        return false;
    const auto* sd = static_cast<const sd_card*>(card->extra);
    return (sd->capacity_type & SD_CAP_UC) && !(sd->sd_type & SD_TYPE_MMC);
}

// READ CAPACITY data: the last LBA in `lba_bytes` big-endian bytes (4 or 8), then the
// block length; the reply is `size` bytes (8 or 32), zeroed past the block length.
int send_capacity(cr* cr, srb* srb, ULONG lba_bytes, ULONG size)
{
    card* card = capacity_card(cr, srb);
    if (card == nullptr)
        return SCSI_FAIL_SENSE;
    UCHAR reply[32] = {};
    const ULONGLONG last = card->capacity - 1;
    if (lba_bytes == 8) {
        scsi_put_be32(reply, ULONG(last >> 32));
        scsi_put_be32(reply + 4, ULONG(last));
    } else {
        // An SDUC card's last block does not fit 32 bits: the host is sent to READ CAPACITY(16).
        scsi_put_be32(reply, is_sduc(card) ? 0xFFFFFFFF : ULONG(last));
    }
    scsi_put_be32(reply + lba_bytes, 512);
    scsi_send_reply(reply, size, srb);
    return SCSI_OK;
}

} // namespace

int read_capacity(cr* cr, srb* srb)
{
    return send_capacity(cr, srb, 4, 8);
}

int read_capacity16(cr* cr, srb* srb)
{
    return send_capacity(cr, srb, 8, 32);
}

int read_format_capacity(cr* cr, srb* srb)
{
    card* card = capacity_card(cr, srb);
    if (card == nullptr)
        return SCSI_FAIL_SENSE;
    const bool two = srb->request_bufflen > 12 && cr->option.mspro_formatter_enable && card->class_id == CARD_CLASS_MS;
    const bool ready = (card->flags & CARD_READY) != 0;
    UCHAR reply[20] = {};
    reply[3] = two ? 16 : 8;
    for (ULONG d = 0; d < (two ? 2u : 1u); d++) {
        PUCHAR desc = reply + 4 + 8 * d;
        scsi_put_be32(desc, ready ? ULONG(card->capacity) : 0xFFFFFFFF);
        desc[4] = two && d == 0 ? (ready ? 2 : 3) : 0;
        desc[6] = 0x02;
    }
    scsi_send_reply(reply, two ? 20 : 12, srb);
    return SCSI_OK;
}
