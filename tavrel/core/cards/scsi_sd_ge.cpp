// The SD extension commands of host tools: the media-specific function 0xED, of which the
// speed-class control (sub-function 2) sends CMD20 to the card. The security protocols,
// the media-type query and the other sub-functions are not served.
#include "core/cr.h"
#include "core/failure_ring.h"
#include "core/scsi_layer.h"
#include "core/vendor.h"
#include "frame/trace.h"
#include "sd_cprm.h"
#include "sd_protocol.h"

namespace {

constexpr UCHAR MEDIA_SPEC_FUNCTION = 0xED;
constexpr UCHAR SPEED_CLASS_CONTROL = 2;

// CDB bytes 10-11: the reply length the caller asks for, big-endian.
ULONG reply_length(const UCHAR* c) { return ULONG(c[10]) << 8 | c[11]; }

// Sends the one reply byte of a sub-function (nothing when the caller gave no buffer).
void send_reply_byte(srb* srb, UCHAR value)
{
    if (srb->request_bufflen == 0) {
        TAV_TRACE(TAV_DBG_SD, "scsi buffer too short[%d:%d]\n", 0, 1);
        return;
    }
    scsi_send_reply(&value, 1, srb);
}

// 0xED / 2: CMD20 with the argument of CDB bytes 4-7; the reply byte is 0 when the card
// took it, 1 when it did not.
int sd_ge_speed_class_control(cr* cr, card* card, srb* srb)
{
    const UCHAR* c = srb->cmnd;
    if (c[1] != SPEED_CLASS_CONTROL || reply_length(c) != 1)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    const ULONG arg = ULONG(c[4]) << 24 | ULONG(c[5]) << 16 | ULONG(c[6]) << 8 | c[7];
    if (sd_speed_class_cmd(card, arg) != 0) {
        send_reply_byte(srb, 1);
        CR_FAIL(cr);
        return SCSI_FAIL_NO_SENSE;
    }
    send_reply_byte(srb, 0);
    srb->resid = 0;
    return SCSI_OK;
}

int sd_ge_media_spec_function(cr* cr, card* card, srb* srb)
{
    if (srb->cmnd[1] == SPEED_CLASS_CONTROL)
        return sd_ge_speed_class_control(cr, card, srb);
    return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
}

} // namespace

int sd_ge_cmnd(cr* cr, srb* srb)
{
    card* card = nullptr;
    const int located = sd_relay_ready_card(cr, srb, &card);
    if (located != SCSI_OK)
        return located;
    const UCHAR* c = srb->cmnd;
    TAV_TRACE(TAV_DBG_SD, "Gamma/EMID CMD: %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x\n", c[0], c[1], c[2], c[3],
              c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11]);
    if (c[0] == MEDIA_SPEC_FUNCTION)
        return sd_ge_media_spec_function(cr, card, srb);
    return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
}
