// SRB answers of the SCSI layer: error words, sense data and copying replies.
#pragma once

#include <nt/kernel.h>

// A command handler returns a byte count, or an error word: the top bit set
// and the code in the top byte, which selects the sense data.
constexpr LONG scsi_error(UCHAR code) { return static_cast<LONG>(0x80000000u | static_cast<ULONG>(code) << 24); }
constexpr UCHAR SCSI_ERR_DIRECTION = 0x82;   // wrong data direction for the command
constexpr UCHAR SCSI_ERR_UNSUPPORTED = 0x83; // opcode not supported
constexpr UCHAR SCSI_ERR_PARAMETER = 0x84;   // parameter value invalid
constexpr UCHAR SCSI_ERR_NO_MEDIUM = 0x85;
constexpr UCHAR SCSI_ERR_MEDIUM_CHANGED = 0x86;
constexpr UCHAR SCSI_ERR_WRITE_PROTECTED = 0x87;
constexpr UCHAR SCSI_ERR_NOT_READY = 0x88;
constexpr UCHAR SCSI_ERR_RW_FAILED = 0x89;   // also the Memory Stick mode data
constexpr UCHAR SCSI_ERR_OUT_OF_RANGE = 0x8A;
constexpr UCHAR SCSI_ERR_INVALID_FIELD = 0x8D;
constexpr UCHAR SCSI_ERR_FORMAT_RUNNING = 0x8E;
constexpr UCHAR SCSI_ERR_FORMAT_FAILED = 0x8F;
constexpr UCHAR SCSI_ERR_NOT_MG = 0x92;      // not a MagicGate Memory Stick
inline bool scsi_is_error(LONG result) { return result < 0; }

constexpr ULONG SCSI_SENSE_SIZE = 18;

// Private SRB tags: QueueTag and QueueAction both hold the value.
constexpr UCHAR SRB_TAG_DIRECT = 0xA1;   // pass-through direct: DataBuffer holds an MDL
constexpr UCHAR SRB_TAG_BUFFERED = 0xB2; // buffered pass-through: DataBuffer is a system buffer
constexpr UCHAR SRB_TAG_STOP = 0xC3;     // the stop of a continuous transfer
constexpr UCHAR SRB_TAG_NOP = 0xD4;      // completed at once
constexpr UCHAR SRB_TAG_SFFDISK = 0xE5;  // the SFFDISK device command
inline bool srb_has_tag(const SCSI_REQUEST_BLOCK* srb, UCHAR tag)
{
    return srb->QueueTag == tag && srb->QueueAction == tag;
}

// SrbStatus error and CHECK CONDITION; with a sense buffer, autosense of the
// code's fixed-format sense data (at most the buffer's length).
void Scsi_SetSenseData(PSCSI_REQUEST_BLOCK Srb, LONG ErrorWord);
// Copies min(DataTransferLength, Length) bytes to the SRB's data buffer and
// returns the count (0 without a buffer). For the direct pass-through tag the
// buffer is an MDL, copied through its system mapping.
ULONG Scsi_CopyToSrbBuffer(PSCSI_REQUEST_BLOCK Srb, const void* Source, ULONG Length);
