// MODE SENSE(6) and (10): the caching, control and informational-exceptions pages, with
// the write-protect bit of the card in the device-specific parameter, and the Memory
// Stick formatter's page.
#include "scsi_layer.h"

#include "cards/ms.h"
#include "cm.h"
#include "cr.h"
#include "failure_ring.h"
#include "frame/trace.h"

namespace {

constexpr ULONG MODE_SENSE_BUF = 108;

struct mode_page {
    UCHAR code;
    UCHAR length; // bytes after the two-byte page header
};
constexpr mode_page pages_all[] = {{0x08, 0x12}, {0x0A, 0x0A}, {0x1C, 0x0A}};

// Writes the requested pages after `header` bytes and returns the reply length.
ULONG put_pages(PUCHAR buffer, ULONG header, UCHAR page)
{
    ULONG at = header;
    for (const mode_page& p : pages_all) {
        if (page != 0x00 && page != 0x3F && page != p.code)
            continue;
        buffer[at] = p.code;
        buffer[at + 1] = p.length;
        at += 2 + p.length;
    }
    return at;
}

UCHAR wp_byte(const card* card) { return (card->flags & CARD_WP) ? 0x80 : 0x00; }

bool page_known(UCHAR page)
{
    return page == 0x00 || page == 0x08 || page == 0x0A || page == 0x1C || page == 0x3F;
}

} // namespace

ULONG mode_sense6_pages(card* card, UCHAR, PUCHAR buffer, ULONG size, UCHAR page)
{
    RtlZeroMemory(buffer, size);
    const ULONG length = put_pages(buffer, 4, page);
    buffer[0] = UCHAR(length - 1);
    buffer[2] = wp_byte(card);
    return length;
}

ULONG mode_sense10_pages(card* card, UCHAR, PUCHAR buffer, ULONG size, UCHAR page)
{
    RtlZeroMemory(buffer, size);
    const ULONG length = put_pages(buffer, 8, page);
    buffer[1] = UCHAR(length - 2);
    buffer[3] = wp_byte(card);
    return length;
}

int mode_sense(cr* cr, srb* srb)
{
    card* card = cm_locate_card(cr->cm, srb->lun);
    if (card == nullptr) {
        set_sense_type(cr, srb->lun, SENSE_NO_MEDIUM);
        return SCSI_FAIL_SENSE;
    }
    if (!(card->flags & CARD_READY)) {
        set_sense_type(cr, srb->lun, SENSE_NO_MEDIUM);
        srb->resid = LONG(srb->request_bufflen);
        CR_FAIL(cr);
        return SCSI_FAIL_SENSE;
    }
    // The Memory Stick formatter's page 0x20 on a Memory Stick card while the formatter
    // setting is on.
    const UCHAR page = srb->cmnd[2] & 0x3F;
    const bool ms_page = card->class_id == CARD_CLASS_MS && cr->option.mspro_formatter_enable;
    if (!page_known(page) && !(ms_page && page == 0x20)) {
        set_sense_type(cr, srb->lun, SENSE_INVALID_FIELD);
        srb->resid = LONG(srb->request_bufflen);
        return SCSI_FAIL_SENSE;
    }
    UCHAR buffer[MODE_SENSE_BUF];
    if (ms_page && (page == 0x20 || page == 0x3F)) {
        RtlZeroMemory(buffer, sizeof(buffer));
        ms_mode_sense(card, srb->cmnd[0], srb->lun, buffer, sizeof(buffer));
        scsi_send_reply(buffer, sizeof(buffer), srb);
        return SCSI_OK;
    }
    const ULONG length = srb->cmnd[0] == 0x1A ? mode_sense6_pages(card, srb->lun, buffer, sizeof(buffer), page)
                                              : mode_sense10_pages(card, srb->lun, buffer, sizeof(buffer), page);
    scsi_send_reply(buffer, length, srb);
    return SCSI_OK;
}
