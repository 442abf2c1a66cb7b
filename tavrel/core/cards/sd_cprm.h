// The SD command relay's sender and checks, shared by the relay's handlers.
#pragma once

#include "sd.h"

// One relayed command without data: -1 for a request with a data phase, else 0 or the
// failure of the sender or of the relay's checks.
int sd_cprm_send_cmd(cr* cr, card* card, sd_command* request);
// The relay's response check (0 or 1): the frame, a CRC7 error, then the card status.
int sd_cprm_check_responce(cr* cr, card* card, sd_command* request);
// The card status of CMD7, CMD12, CMD13 and CMD55 (every other command passes): 0 or 1.
int sd_cprm_check_card_status(cr* cr, card* card, sd_command* request);
