// The SCSI commands StartIo answers itself, and the checks of READ(10) and
// WRITE(10).
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"
#include "scsi_sense.h"

// Vendor command: opcode 0xFF with this signature in CDB bytes 1 and 2 (the
// vendor tool sends the same).
constexpr UCHAR SCSI_VENDOR_OPCODE = 0xFF;
constexpr UCHAR SCSI_VENDOR_SIGNATURE[2] = {0x4F, 0x56};

// media_card.err_word bit 1: the card's power must still be switched off.
constexpr ULONG MEDIA_ERR_POWER_PENDING = 0x02;

// LBA and block count of the CDB into media_card, and the CDB into fdo_pdx.
void Scsi_TakeCdb(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb);
// Runs the SRB's CDB (any command but READ(10)/WRITE(10)): the byte count of
// the answer, or an error word.
LONG Scsi_DispatchCdb(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb);
// The checks of READ(10) and WRITE(10): direction, card, write protection and
// range; 0 or an error word.
LONG Scsi_CheckRw(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb);
// Card present, medium change reported once, card faults: 0 or an error word.
LONG Scsi_CheckCardReady(media_card* mc);
// LBA + block count within the capacity (equal is allowed).
LONG Scsi_CheckRange(const media_card* mc);
