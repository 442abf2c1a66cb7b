// SECURITY PROTOCOL IN (0xA2) and OUT (0xB5): protocol 0x00 lists the protocols, protocol
// 0xFE relays the messages of the card's vendor security function (the extension function
// found in the general information) between the host and the card. The driver holds no
// keys and reads no message; it moves the bytes and follows the function's state byte.
//
// The lengths come from the caller's CDB: the transfer length (512-byte units) is checked
// against the caller's buffer in 64 bits before anything reaches the card, a longer one
// is refused. A payload goes in CMD58/CMD59 of at most 512 blocks each (several for a
// longer one; on UHS-II lanes as SD-TRAN data commands that carry their length), every
// bounce buffer zeroed. A security IN whose payload the card does not hold ready fails
// (after the function's reset) rather than answering zeros as the payload.
#include "core/cm.h"
#include "core/cr.h"
#include "core/failure_ring.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "core/vendor.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd40.h"
#include "sd_cprm.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr UCHAR SECURITY_PROTOCOL_IN = 0xA2;
constexpr UCHAR PROTOCOL_INFORMATION = 0x00;
constexpr UCHAR PROTOCOL_VENDOR = 0xFE;
constexpr UCHAR INC_512 = 0x80; // CDB byte 4: the length counts 512-byte units
constexpr ULONG SUPPORTED_PROTOCOLS = 0;
constexpr ULONG CERTIFICATE_DATA = 1;
constexpr UCHAR SUPPORTED_LIST[10] = {0, 0, 0, 0, 0, 0, 0, 2, PROTOCOL_INFORMATION, PROTOCOL_VENDOR};
constexpr ULONG CERTIFICATE_BYTES = 5;

constexpr ULONG PAGE = 512;
constexpr ULONG MAX_UNITS = 512; // 512-byte units one CMD58/CMD59 moves

// The function's registers, from its start address.
constexpr ULONG REG_STATE = 4;
constexpr ULONG REG_RESET = 8;
constexpr ULONG REG_OUT_HEADER = 12;
constexpr ULONG REG_OUT_PAYLOAD = 13;
constexpr ULONG REG_IN_PAYLOAD = 14;
constexpr ULONG REG_IN_RESPONSE = 15;
// The state byte.
constexpr UCHAR STATE_READY = 0;
constexpr UCHAR STATE_RECEIVE = 1;
constexpr UCHAR STATE_IN_PAYLOAD = 2;
constexpr UCHAR STATE_RESPONSE = 3;
constexpr int STATE_READS = 5;
constexpr ULONG STATE_GAP_MS = 2;

ULONG single_arg(const sd_card* sd, ULONG reg, ULONG len)
{
    return sd_extr_arg_init_single(0, sd->ge_func_no, 0, sd->ge_func_addr + reg, len);
}

// One byte of the function's registers; 0 when the read fails.
UCHAR ge_extr(cr* cr, card* card, ULONG reg)
{
    UCHAR value = 0;
    if (sd_read_extr_single(cr, card, single_arg(sd_block(card), reg, 1), &value) != 0)
        value = 0;
    TAV_TRACE(TAV_DBG_SD, "sd_ge_extr return %#x\n", value);
    return value;
}

// 0 once the state byte reads `value`, within 5 reads 2 ms apart; else -1.
int wait_state(cr* cr, card* card, UCHAR value)
{
    for (int i = 0; i < STATE_READS; i++) {
        if (ge_extr(cr, card, REG_STATE) == value)
            return 0;
        tav_delay_ms(STATE_GAP_MS);
    }
    return -1;
}

// The function starts its exchange over.
int security_reset(cr* cr, card* card)
{
    UCHAR page[PAGE] = {1};
    return sd_write_extr_single(cr, card, single_arg(sd_block(card), REG_RESET, PAGE), page);
}

// A failed exchange: the function is reset; `sense` (SENSE_NONE: no sense) for the host.
int exchange_failed(cr* cr, card* card, srb* srb, PCSTR what, int sense)
{
    TAV_TRACE(TAV_DBG_ERROR, "%s\n", what);
    security_reset(cr, card);
    if (sense != SENSE_NONE)
        return VENDOR_FAIL(cr, srb, sense);
    CR_FAIL(cr);
    return SCSI_FAIL_NO_SENSE;
}

// The payload of `bytes` between the caller's buffer and the card, in commands of at most
// MAX_UNITS blocks through a zeroed bounce buffer each. 0, 1 (a command failed) or -12.
int move_payload(cr* cr, card* card, srb* srb, ULONG bytes, bool out)
{
    const sd_card* sd = sd_block(card);
    for (ULONG done = 0; done < bytes;) {
        const ULONG chunk = bytes - done < MAX_UNITS * PAGE ? bytes - done : MAX_UNITS * PAGE;
        PVOID bounce = tr_pcie_alloc_dma_buf(cr, chunk);
        if (bounce == nullptr) {
            TAV_TRACE(TAV_DBG_ERROR, "Not enough memory\n");
            return -12;
        }
        if (out)
            scsi_stor_get_xfer_buf(static_cast<PUCHAR>(bounce), chunk, srb);
        const ULONG arg = sd_extr_arg_init_multi(0, sd->ge_func_no, 0,
                                                 sd->ge_func_addr + (out ? REG_OUT_PAYLOAD : REG_IN_PAYLOAD), chunk / PAGE);
        const int moved = sd_is_uhs2(sd->sd_type) ? sd40_extr_multi_cmd(cr, card, arg, bounce, out)
                                                   : sd_legacy_rw_extr_multi(cr, card, arg, bounce, out);
        if (moved == 0 && !out)
            scsi_stor_set_xfer_buf(static_cast<const UCHAR*>(bounce), chunk, srb);
        tr_pcie_free_dma_buf(cr, bounce);
        if (moved != 0)
            return 1;
        done += chunk;
    }
    return 0;
}

// The payload as a handler step: SCSI_OK, or the handler's failure (no memory: nothing
// reached the card; a failed command: the transfer stopped and the function reset).
int relay_payload(cr* cr, card* card, srb* srb, ULONG bytes, bool out)
{
    const int moved = move_payload(cr, card, srb, bytes, out);
    if (moved == -12) {
        CR_FAIL(cr);
        return SCSI_FAIL_NO_SENSE;
    }
    if (moved != 0) {
        // The card may still wait for (or send) the rest of the blocks: the stop ends
        // that, so the reset page reaches the function.
        sd_stop_transmission(card);
        return exchange_failed(cr, card, srb, out ? "OUT payload failed" : "In payload failed", SENSE_NONE);
    }
    return SCSI_OK;
}

// OUT of `length` bytes: the header page, then the rest as the payload.
int protocol_out(cr* cr, card* card, srb* srb, ULONG length)
{
    TAV_TRACE(TAV_DBG_SD, "OUT and alloc_len (%#x)\n", length);
    if (wait_state(cr, card, STATE_READY) != 0)
        return exchange_failed(cr, card, srb, "wait READY failed", SENSE_OVERLAPPED);
    UCHAR page[PAGE] = {};
    scsi_stor_get_xfer_buf(page, length < PAGE ? length : PAGE, srb);
    if (sd_write_extr_single(cr, card, single_arg(sd_block(card), REG_OUT_HEADER, PAGE), page) != 0)
        return exchange_failed(cr, card, srb, "OUT header failed", SENSE_NONE);
    if (length > PAGE) {
        TAV_TRACE(TAV_DBG_SD, "OUT payload and length=(%#x)\n", length - PAGE);
        if (wait_state(cr, card, STATE_RECEIVE) != 0)
            return exchange_failed(cr, card, srb, "wait RECEIVE failed", SENSE_WRITE_ERROR);
        const int moved = relay_payload(cr, card, srb, length - PAGE, true);
        if (moved != SCSI_OK)
            return moved;
    }
    srb->resid = 0;
    return SCSI_OK;
}

// IN of `length` bytes: the payload the card holds ready, then its 512-byte response page.
int protocol_in(cr* cr, card* card, srb* srb, ULONG length)
{
    if (length > PAGE) {
        TAV_TRACE(TAV_DBG_SD, "In payload and length = (%#x)\n", length - PAGE);
        // A card without its payload ready would leave the caller with zeros taken for
        // the card's answer: the exchange fails instead.
        if (wait_state(cr, card, STATE_IN_PAYLOAD) != 0)
            return exchange_failed(cr, card, srb, "wait IN payload failed", SENSE_OVERLAPPED);
        const int moved = relay_payload(cr, card, srb, length - PAGE, false);
        if (moved != SCSI_OK)
            return moved;
    }
    if (wait_state(cr, card, STATE_RESPONSE) != 0)
        return exchange_failed(cr, card, srb, "wait RESPONSE failed", SENSE_OVERLAPPED);
    TAV_TRACE(TAV_DBG_SD, "IN response\n");
    UCHAR page[PAGE] = {};
    if (sd_read_extr_single(cr, card, single_arg(sd_block(card), REG_IN_RESPONSE, PAGE), page) != 0)
        return exchange_failed(cr, card, srb, "In response failed", SENSE_NONE);
    scsi_stor_set_xfer_buf(page, PAGE, srb);
    srb->resid = 0;
    return SCSI_OK;
}

// Protocol 0x00: the supported-protocol list (specific 0) or an empty certificate (1).
int protocol_information(cr* cr, srb* srb, ULONG specific, ULONG length)
{
    static constexpr UCHAR no_certificate[CERTIFICATE_BYTES] = {};
    const UCHAR* reply = specific == SUPPORTED_PROTOCOLS ? SUPPORTED_LIST : no_certificate;
    ULONG bytes = specific == SUPPORTED_PROTOCOLS ? sizeof(SUPPORTED_LIST) : CERTIFICATE_BYTES;
    if (specific != SUPPORTED_PROTOCOLS && specific != CERTIFICATE_DATA) {
        TAV_TRACE(TAV_DBG_SD, "SECURITY PROTOCOL SPECIFIC: %d\n", specific);
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
    if (bytes > length)
        bytes = length;
    scsi_stor_set_xfer_buf(reply, bytes, srb);
    srb->resid = 0;
    return SCSI_OK;
}

} // namespace

int sd_ge_security_transfer(cr* cr, card* card, srb* srb)
{
    const sd_card* sd = sd_block(card);
    const UCHAR* c = srb->cmnd;
    if (!sd->ge_present)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    const bool in = c[0] == SECURITY_PROTOCOL_IN;
    const UCHAR protocol = c[1];
    const ULONG specific = scsi_be16(c + 2);
    const ULONGLONG length = (ULONGLONG(c[7]) << 16 | ULONGLONG(c[8]) << 8 | c[9]) * PAGE;
    TAV_TRACE(TAV_DBG_SD, "SECURITY PROTOCOL %s check operation\n", in ? "IN" : "OUT");
    if ((protocol != PROTOCOL_INFORMATION && protocol != PROTOCOL_VENDOR) || length == 0 || !(c[4] & INC_512))
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    // The caller's buffer bounds every byte moved: a longer transfer is refused.
    if (length > srb->request_bufflen) {
        TAV_TRACE(TAV_DBG_ERROR, "alloc_len[%I64u] > scsi_bufflen[%u]\n", length, srb->request_bufflen);
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
    TAV_TRACE(TAV_DBG_SD, "sp_spec check operation\n");
    if (protocol == PROTOCOL_INFORMATION)
        return protocol_information(cr, srb, specific, ULONG(length));
    return in ? protocol_in(cr, card, srb, ULONG(length)) : protocol_out(cr, card, srb, ULONG(length));
}
