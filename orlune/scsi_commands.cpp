/*
 * Runs an SRB's CDB for StartIo: INQUIRY is answered from the inquiry data kept by the child on
 * that LUN, and other opcodes end in an error word that StartIo turns into sense data.
 */
#include "scsi_commands.h"

#include "pnp_pdo.h"
#include "trace.h"

namespace {

// INQUIRY answers from a 512-byte buffer: the child's data, then zeros.
constexpr ULONG INQUIRY_BUFFER_SIZE = 512;

ULONG be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }
ULONG be16(const UCHAR* p) { return ULONG(p[0]) << 8 | p[1]; }

LONG scsi_inquiry(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    if (!(Srb->SrbFlags & SRB_FLAGS_DATA_IN))
        return scsi_error(SCSI_ERR_DIRECTION);
    // The range test comes first because the LUN indexes aPdo; a null slot has no child to answer
    // for.
    if (Srb->Lun >= LUN_COUNT || pdx->aPdo[Srb->Lun] == nullptr)
        return scsi_error(SCSI_ERR_UNSUPPORTED);
    UCHAR answer[INQUIRY_BUFFER_SIZE] = {};
    RtlCopyMemory(answer, &pdo_of(pdx->aPdo[Srb->Lun])->InquiryData, sizeof(inquiry_data));
    return static_cast<LONG>(Scsi_CopyToSrbBuffer(Srb, answer, sizeof(answer)));
}

} // namespace

LONG Scsi_DispatchCdb(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    const UCHAR* cdb = Srb->Cdb;
    // Bytes 2 to 5 and 7 to 8 hold these in a 10-byte read or write CDB, big-endian; they are
    // stored before the opcode is looked at.
    pdx->media_card.lba = be32(&cdb[2]);
    pdx->media_card.block_count = be16(&cdb[7]);
    switch (cdb[0]) {
    case SCSIOP_INQUIRY:
        return scsi_inquiry(pdx, Srb);
    default:
        TRACE("Scsi_DispatchCdb: opcode %x not served\n", cdb[0]);
        return scsi_error(SCSI_ERR_UNSUPPORTED);
    }
}
