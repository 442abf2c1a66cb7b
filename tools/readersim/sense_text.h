// SCSI status and sense data in words, as a user reads them: the key, and the additional
// sense code of the answers this reader gives; why a block command failed, in the
// card's terms where the sense says it (write-protected, locked, no card).
#pragma once

#include <string>
#include <vector>

#include <nt/kernel.h>

namespace readersim {

// "GOOD", "CHECK CONDITION", ... or "status 0x..".
std::string scsi_status_text(UCHAR status);
// "NOT READY: medium not present (02/3a/00)"; empty when the bytes hold no sense.
std::string sense_text(const std::vector<UCHAR>& sense);
// Why a read or write failed, for an error line: "the card is write-protected", or the
// sense in words, or the SRB status when there was no sense.
std::string failure_text(UCHAR srb_status, const std::vector<UCHAR>& sense);

} // namespace readersim
