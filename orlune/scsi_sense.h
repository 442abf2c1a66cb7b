// SRB answers of the SCSI layer: error words, sense data and copying replies.
#pragma once

#include <nt/kernel.h>

// A command handler returns a byte count, or an error word: the top bit set
// and the code in the top byte, which selects the sense data.
constexpr LONG scsi_error(UCHAR code) { return static_cast<LONG>(0x80000000u | static_cast<ULONG>(code) << 24); }
constexpr UCHAR SCSI_ERR_DIRECTION = 0x82;   // wrong data direction for the command
constexpr UCHAR SCSI_ERR_UNSUPPORTED = 0x83; // opcode not supported
inline bool scsi_is_error(LONG result) { return result < 0; }

constexpr ULONG SCSI_SENSE_SIZE = 18;

// SrbStatus error and CHECK CONDITION; with a sense buffer, autosense of the
// code's fixed-format sense data (at most the buffer's length).
void Scsi_SetSenseData(PSCSI_REQUEST_BLOCK Srb, LONG ErrorWord);
// Copies min(DataTransferLength, Length) bytes to the SRB's data buffer and
// returns the count (0 without a buffer).
ULONG Scsi_CopyToSrbBuffer(PSCSI_REQUEST_BLOCK Srb, const void* Source, ULONG Length);
