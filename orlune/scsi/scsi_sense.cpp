#include "scsi_sense.h"

#include "../frame/general.h"

namespace {

struct sense_entry {
    UCHAR code;
    UCHAR key;
    UCHAR asc;
    UCHAR ascq;
};

// Sense key, additional sense code and qualifier of each error code.
constexpr sense_entry kSense[] = {
    {0x82, SCSI_SENSE_ILLEGAL_REQUEST, 0x26, 0x00}, // wrong data direction
    {0x83, SCSI_SENSE_ILLEGAL_REQUEST, 0x20, 0x00}, // opcode not supported
    {0x84, SCSI_SENSE_ILLEGAL_REQUEST, 0x26, 0x02}, // parameter value invalid
    {0x85, SCSI_SENSE_NOT_READY, 0x3A, 0x00},       // no medium
    {0x86, SCSI_SENSE_UNIT_ATTENTION, 0x28, 0x00},  // medium changed
    {0x87, SCSI_SENSE_DATA_PROTECT, 0x27, 0x00},    // write-protected
    {0x88, SCSI_SENSE_NOT_READY, 0x04, 0xFF},       // not ready
    {0x89, SCSI_SENSE_NOT_READY, 0xFF, 0xFF},       // card read or write failed
    {0x8A, SCSI_SENSE_ILLEGAL_REQUEST, 0x21, 0x00}, // block address out of range
    {0x8B, SCSI_SENSE_ILLEGAL_REQUEST, 0x24, 0x00}, // invalid field in CDB
    {0x8D, SCSI_SENSE_ILLEGAL_REQUEST, 0x24, 0x00}, // invalid field in CDB
    {0x8E, SCSI_SENSE_NOT_READY, 0x04, 0x04},       // format in progress
    {0x8F, SCSI_SENSE_MEDIUM_ERROR, 0x31, 0x01},    // format failed
    {0x90, SCSI_SENSE_ILLEGAL_REQUEST, 0x6F, 0x00}, // authentication failure
    {0x91, SCSI_SENSE_MEDIUM_ERROR, 0x0C, 0x00},    // write error (a MagicGate ICV the card refused)
    {0x92, SCSI_SENSE_NOT_READY, 0x30, 0x00},       // incompatible medium
};

constexpr UCHAR SENSE_VALID_CURRENT = 0xF0;
constexpr UCHAR SENSE_ADDITIONAL_LENGTH = 0x0A;

} // namespace

void Scsi_SetSenseData(PSCSI_REQUEST_BLOCK Srb, LONG ErrorWord)
{
    Srb->SrbStatus = SRB_STATUS_ERROR;
    Srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    if (Srb->SenseInfoBufferLength == 0 || Srb->SenseInfoBuffer == nullptr)
        return;
    const UCHAR code = static_cast<UCHAR>(static_cast<ULONG>(ErrorWord) >> 24);
    UCHAR sense[SCSI_SENSE_SIZE] = {};
    sense[0] = SENSE_VALID_CURRENT;
    sense[7] = SENSE_ADDITIONAL_LENGTH;
    for (const sense_entry& e : kSense) {
        if (e.code == code) {
            sense[2] = e.key;
            sense[12] = e.asc;
            sense[13] = e.ascq;
        }
    }
    const ULONG n = Srb->SenseInfoBufferLength < SCSI_SENSE_SIZE ? Srb->SenseInfoBufferLength : SCSI_SENSE_SIZE;
    RtlCopyMemory(Srb->SenseInfoBuffer, sense, n);
    Srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
}

ULONG Scsi_CopyToSrbBuffer(PSCSI_REQUEST_BLOCK Srb, const void* Source, ULONG Length)
{
    if (Srb->DataBuffer == nullptr)
        return 0;
    ULONG n = Srb->DataTransferLength < Length ? Srb->DataTransferLength : Length;
    PVOID to = Srb->DataBuffer;
    if (Srb->QueueTag == SRB_TAG_DIRECT && Srb->QueueAction == SRB_TAG_DIRECT) {
        PMDL mdl = static_cast<PMDL>(Srb->DataBuffer);
        if (MmGetMdlByteCount(mdl) < n)
            n = MmGetMdlByteCount(mdl);
        to = mdl_system_address(mdl);
        if (to == nullptr)
            return 0;
    }
    RtlCopyMemory(to, Source, n);
    return n;
}
