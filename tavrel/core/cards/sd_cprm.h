// What the SD relays share: the card a relay command is for, and the command relay's
// sender and checks.
#pragma once

#include "sd.h"

// The card a relay command is for: the SD card of the LUN, brought to run with any open
// transfer ended. SCSI_OK with *found set, else the handler's failure with the sense set
// (no card or not ready: medium not present; another card class: LUN not supported).
int sd_relay_ready_card(cr* cr, srb* srb, card** found);

// One relayed command without data: -1 for a request with a data phase, else 0 or the
// failure of the sender or of the relay's checks.
int sd_cprm_send_cmd(cr* cr, card* card, sd_command* request);
// The relay's response check (0 or 1): the frame, a CRC7 error, then the card status.
int sd_cprm_check_responce(cr* cr, card* card, sd_command* request);
// The card status of CMD7, CMD12, CMD13 and CMD55 (every other command passes): 0 or 1.
int sd_cprm_check_card_status(cr* cr, card* card, sd_command* request);
