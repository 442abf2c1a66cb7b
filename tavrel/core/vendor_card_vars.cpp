// Vendor commands that read and set the card variables a service tool may tune (the SD
// card's clock, the decisions its resets carry from one to the next) and the SD speed
// priority of the reader.
#include "vendor.h"

#include "cards/ms.h"
#include "cards/sd.h"
#include "cm.h"
#include "cr.h"
#include "frame/trace.h"
#include "scsi_layer.h"

namespace {

constexpr UCHAR VAR_CLOCK = 1;
constexpr UCHAR VAR_RESET_FLAGS = 2;
constexpr UCHAR CLOCK_OF_SD = 4;
constexpr UCHAR CLOCK_OF_MS = 8;

// The card whose variable CDB bytes 3 and 4 name: the SD card for its reset flags or its
// clock, the Memory Stick for its clock; NULL for any other selector or no such card.
card* card_of_var(cr* cr, const srb* srb)
{
    const UCHAR* c = srb->cmnd;
    if (c[3] == VAR_RESET_FLAGS || (c[3] == VAR_CLOCK && c[4] == CLOCK_OF_SD))
        return cm_get_card(cr->cm, CARD_CLASS_SD);
    if (c[3] == VAR_CLOCK && c[4] == CLOCK_OF_MS)
        return cm_get_card(cr->cm, CARD_CLASS_MS);
    return nullptr;
}

// The card's clock variable (MHz; on an FPGA board a divider code): SD or Memory Stick.
// A new value takes effect at the card's next clock switch, before its next transfer.
ULONG* clock_of(card* card)
{
    return card->class_id == CARD_CLASS_MS ? &ms_block(card)->ms_clock : &sd_block(card)->sd_clock;
}

} // namespace

// The card record's reset decisions live in its fallback flags: the SD protocol keeps the
// decisions that survive a reset and its speed fall-backs in that one word.
int scsi_get_card_var(cr* cr, srb* srb)
{
    card* card = card_of_var(cr, srb);
    if (card == nullptr)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    if (srb->cmnd[3] == VAR_CLOCK) {
        const UCHAR clock = UCHAR(*clock_of(card));
        scsi_send_reply(&clock, 1, srb);
        return SCSI_OK;
    }
    const ULONG flags = card->fallback_flags;
    tav_trace(TAV_DBG_SCSI, "SD get flags:%#x\n", flags);
    const UCHAR reply[4] = {UCHAR(flags), UCHAR(flags >> 8), UCHAR(flags >> 16), UCHAR(flags >> 24)};
    scsi_send_reply(reply, sizeof(reply), srb);
    return SCSI_OK;
}

int scsi_set_card_var(cr* cr, srb* srb)
{
    card* card = card_of_var(cr, srb);
    if (card == nullptr)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    const UCHAR* c = srb->cmnd;
    if (c[3] == VAR_CLOCK) {
        *clock_of(card) = c[5];
        return SCSI_OK;
    }
    card->fallback_flags = ULONG(c[4]) | ULONG(c[5]) << 8 | ULONG(c[6]) << 16 | ULONG(c[7]) << 24;
    tav_trace(TAV_DBG_SCSI, "SD set flags:%#x\n", card->fallback_flags);
    return SCSI_OK;
}

// CDB byte 4 names the preferred speed (0x02, 0x04, 0x08, 0x10): every byte of the
// priority word becomes its rank 1 to 4.
int scsi_set_sd_speed_prior(cr* cr, srb* srb)
{
    ULONG rank = 0;
    switch (srb->cmnd[4]) {
    case 0x02: rank = 1; break;
    case 0x04: rank = 2; break;
    case 0x08: rank = 3; break;
    case 0x10: rank = 4; break;
    default: break;
    }
    const int result = rank != 0 ? SCSI_OK : VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    if (rank != 0)
        cr->option.SdSpeedPrior = rank * 0x01010101u;
    tav_trace(TAV_DBG_SCSI, "scsi_set_sd_speed_prior return %#x\n", result);
    return result;
}
