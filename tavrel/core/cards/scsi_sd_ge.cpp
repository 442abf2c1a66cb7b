// The SD extension commands of host tools: SECURITY PROTOCOL IN and OUT (sd_ge_security.cpp),
// the media-type query 0xEC and the media-specific function 0xED: the card's information
// (sub-function 1), the speed-class control that sends CMD20 (2) and the bus-interface
// mode (3, which answers without touching the card).
#include "core/cm.h"
#include "core/cr.h"
#include "core/failure_ring.h"
#include "core/scsi_layer.h"
#include "core/vendor.h"
#include "frame/trace.h"
#include "sd_cprm.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr UCHAR SECURITY_PROTOCOL_IN = 0xA2;
constexpr UCHAR SECURITY_PROTOCOL_OUT = 0xB5;
constexpr UCHAR MEDIA_TYPE_QUERY = 0xEC;
constexpr UCHAR MEDIA_SPEC_FUNCTION = 0xED;
constexpr UCHAR SD_INFORMATION = 1;
constexpr UCHAR SPEED_CLASS_CONTROL = 2;
constexpr UCHAR BUS_INTERFACE_MODE = 3;

constexpr UCHAR MEDIA_WITH_SECURITY = 3;
constexpr UCHAR MEDIA_PLAIN = 2;
constexpr UCHAR BUS_INTERFACE_REPLY = 1;

// The SD information reply (0xED / 1).
constexpr ULONG INFO_BYTES = 128;
constexpr ULONG INFO_CSD = 4;
constexpr ULONG INFO_SCR = 20;
constexpr ULONG INFO_SD_STATUS = 28;
constexpr ULONG INFO_SECURITY = 92;
constexpr ULONG INFO_MODE = 93;
constexpr ULONG INFO_CLOCK = 94;
constexpr ULONG INFO_N_FCU = 95;
constexpr UCHAR MODE_NO_SECURITY = 0xFF;
constexpr UCHAR RANGE_UNKNOWN = 0xF;
constexpr UCHAR UHS2_RANGE_B = 0x40; // sd40_state::speed_range after the switch to range B
constexpr UCHAR UHS2_CLOCK_A = 26, UHS2_CLOCK_B = 52;
// Bus modes (low nibble of the mode byte).
constexpr UCHAR BUS_DEFAULT = 0, BUS_HIGH_SPEED = 1, BUS_UHS1 = 2, BUS_UHS2 = 3, BUS_UHS3 = 4;
// A type bit beside SD_TYPE_SD40 that this driver never sets: bus mode 4 would need it.
constexpr ULONG SD_TYPE_UHS3 = 0x0010;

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

// 0xED / 3: one byte, 1; the card is not touched.
int sd_ge_change_bus_if_mode(cr* cr, srb* srb)
{
    const UCHAR* c = srb->cmnd;
    if (c[1] != BUS_INTERFACE_MODE || reply_length(c) != 1)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    send_reply_byte(srb, BUS_INTERFACE_REPLY);
    srb->resid = 0;
    return SCSI_OK;
}

// The mode byte of the SD information: UHS-II speed range (high nibble) and bus mode.
UCHAR info_mode(const sd_card* sd)
{
    if (!sd->ge_present)
        return MODE_NO_SECURITY;
    const ULONG t = sd->sd_type;
    UCHAR range = RANGE_UNKNOWN;
    if (sd_is_uhs2(t)) {
        if (sd->sd40.speed_range == 0)
            range = 0;
        else if (sd->sd40.speed_range == UHS2_RANGE_B)
            range = 1;
        else
            TAV_TRACE(TAV_DBG_SD, "unknown speed range\n");
    }
    UCHAR bus = BUS_DEFAULT;
    if ((t & (SD_TYPE_UHS3 | SD_TYPE_SD40 | SD_TYPE_MMC)) == (SD_TYPE_UHS3 | SD_TYPE_SD40))
        bus = BUS_UHS3;
    else if ((t & (SD_TYPE_SD40 | SD_TYPE_SD40_LINK | SD_TYPE_MMC)) == (SD_TYPE_SD40 | SD_TYPE_SD40_LINK))
        bus = BUS_UHS2;
    else if (sd_is_uhs1(t))
        bus = BUS_UHS1;
    else if (sd_in_mode(t, SD_TYPE_HS))
        bus = BUS_HIGH_SPEED;
    return UCHAR(range << 4 | bus);
}

// 0xED / 1: 128 bytes of what the driver knows of the card, with its SD status read now.
int sd_ge_get_sd_info(cr* cr, card* card, srb* srb)
{
    const UCHAR* c = srb->cmnd;
    if (c[1] != SD_INFORMATION || reply_length(c) != INFO_BYTES)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    const sd_card* sd = sd_block(card);
    UCHAR info[INFO_BYTES] = {};
    RtlCopyMemory(info + INFO_CSD, sd->raw_csd, sizeof(sd->raw_csd));
    RtlCopyMemory(info + INFO_SCR, sd->raw_scr, sizeof(sd->raw_scr));
    if (sd_read_sd_status(cr, card, info + INFO_SD_STATUS) != 0)
        return SCSI_FAIL_NO_SENSE;
    info[INFO_SECURITY] = sd->ge_present ? 1 : 0;
    const UCHAR mode = info_mode(sd);
    info[INFO_MODE] = mode;
    if (sd_is_uhs2(sd->sd_type)) {
        if (sd->sd40.speed_range == 0)
            info[INFO_CLOCK] = UHS2_CLOCK_A;
        else if (sd->sd40.speed_range == UHS2_RANGE_B)
            info[INFO_CLOCK] = UHS2_CLOCK_B;
    } else {
        info[INFO_CLOCK] = UCHAR(sd->sd_clock);
    }
    if (mode != MODE_NO_SECURITY && (mode & 0x0F) >= BUS_UHS2)
        info[INFO_N_FCU] = UCHAR(sd->sd40.n_fcu_set[0]);
    if (srb->request_bufflen < INFO_BYTES)
        TAV_TRACE(TAV_DBG_SD, "scsi buffer too short[%d:%d]\n", srb->request_bufflen, INFO_BYTES);
    scsi_send_reply(info, INFO_BYTES, srb);
    srb->resid = 0;
    return SCSI_OK;
}

int sd_ge_media_spec_function(cr* cr, card* card, srb* srb)
{
    switch (srb->cmnd[1]) {
    case SD_INFORMATION:
        return sd_ge_get_sd_info(cr, card, srb);
    case SPEED_CLASS_CONTROL:
        return sd_ge_speed_class_control(cr, card, srb);
    case BUS_INTERFACE_MODE:
        return sd_ge_change_bus_if_mode(cr, srb);
    default:
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
}

// 0xEC: one byte, 3 for a card with the vendor security function, else 2.
int sd_ge_check_media_type(cr* cr, card* card, srb* srb)
{
    if (scsi_be16(srb->cmnd + 4) != 1)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    send_reply_byte(srb, sd_block(card)->ge_present ? MEDIA_WITH_SECURITY : MEDIA_PLAIN);
    srb->resid = 0;
    return SCSI_OK;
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
    switch (c[0]) {
    case SECURITY_PROTOCOL_IN:
    case SECURITY_PROTOCOL_OUT:
        return sd_ge_security_transfer(cr, card, srb);
    case MEDIA_TYPE_QUERY:
        return sd_ge_check_media_type(cr, card, srb);
    case MEDIA_SPEC_FUNCTION:
        return sd_ge_media_spec_function(cr, card, srb);
    default:
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
}
