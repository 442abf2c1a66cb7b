// What the SD relays share: the card a relay command is for, and the command relay's
// sender and checks.
#pragma once

#include "sd.h"

// The card a relay command is for: the SD card of the LUN, brought to run with any open
// transfer ended. SCSI_OK with *found set, else the handler's failure with the sense set
// (no card or not ready: medium not present; another card class: LUN not supported).
int sd_relay_ready_card(cr* cr, srb* srb, card** found);

// SECURITY PROTOCOL IN and OUT for the card of a relay (sd_ge_security.cpp); the core's
// handler result.
int sd_ge_security_transfer(cr* cr, card* card, srb* srb);

// One relayed command without data: -1 for a request with a data phase, else 0 or the
// failure of the sender or of the relay's checks.
int sd_cprm_send_cmd(cr* cr, card* card, sd_command* request);
// The relay's response check (0 or 1): the frame, a CRC7 error, then the card status.
int sd_cprm_check_responce(cr* cr, card* card, sd_command* request);
// The card status of CMD7, CMD12, CMD13 and CMD55 (every other command passes): 0 or 1.
int sd_cprm_check_card_status(cr* cr, card* card, sd_command* request);

// --- shared by the command relay (scsi_sd_cprm.cpp) and the data relay (sd_cprm_data.cpp) ---
// CDB byte 1 of a relayed command.
constexpr UCHAR RELAY_APP_CMD = 0x01;  // CMD55 goes first
constexpr UCHAR RELAY_DESELECT = 0x02; // deselected around the command, reselected after it
constexpr UCHAR RELAY_STOP = 0x04;     // (0xD2, 0xD3) CMD12 after the data

// CDB byte 10: the response the host expects, as rsp_type and the bytes kept.
struct relay_response {
    UCHAR rsp_type;
    UCHAR length;
};
bool sd_cprm_decode_response(UCHAR code, relay_response* out);

// The prologue of 0xD1-0xD4 and 0xD6: the mode is on for this caller, a pending unit
// attention is answered, and (`clock`) the card clock is switched. SCSI_OK to go on, else
// the handler's result.
int sd_cprm_session(cr* cr, card* card, srb* srb, bool clock);
// The card bus width the relayed command runs on; 0 or the failed register write.
int sd_cprm_set_width(cr* cr, const sd_card* sd);
// A relayed exchange failed: the card is released and reset through the core, the host
// gets `sense` (none, or the data phase's error) or medium not present when the card did
// not come back, and the next relay command unit attention.
int sd_cprm_recovery(cr* cr, card* card, srb* srb, int sense);
// The shared failure road of the relays: the card is released and reset through the
// core; the LUN's sense is `sense`, or medium not present when the card did not come
// back. SCSI_FAIL_SENSE.
int sd_relay_reset_card(cr* cr, card* card, srb* srb, int sense);
// Polls the card's status until it is back in the transfer state after a command that
// keeps it busy, at most `limit_ms`; a removed card or a failed CMD13 ends it at once. A
// LOCK_UNLOCK_FAILED the card reports meanwhile sets *lock_refused. 0 or 1.
int sd_cprm_wait_transfer_state(cr* cr, card* card, ULONG limit_ms, bool* lock_refused);
// The response of the command the SD engine ran last: min(length, 17 for R2 else 6)
// bytes into `out` (none for a command without response). 0 or 1.
int sd_cprm_get_legacy_rsp(cr* cr, ULONG length, PUCHAR out, UCHAR rsp_type);
// The same from the UHS-II block's reply registers, after an SD-TRAN packet. 0 or 1.
int sd_cprm_get_uhsii_rsp(cr* cr, ULONG length, PUCHAR out);

// 0xD2 and 0xD3: a relayed command with data from or to the card.
int sd_cprm_read_data(cr* cr, card* card, srb* srb);
int sd_cprm_write_data(cr* cr, card* card, srb* srb);
