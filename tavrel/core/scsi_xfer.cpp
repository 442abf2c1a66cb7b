// Decoding the LBA and block count of read/write CDBs, and moving command data between
// the srb's buffer and the handlers' own buffers.
#include "scsi_layer.h"

#include "frame/trace.h"

// Decodes where a read/write CDB points and copies data between handler buffers and the request
// buffer. The copies use srb->resid as their cursor: bufflen - resid is the next position, so
// successive get or set calls continue where the last one ended. That needs resid to be set to the
// buffer length beforehand, which scsi_send_reply does itself. When decoding answers -1, the LBA
// and count outputs are left unwritten.
int scsi_get_lba_and_len(const srb* srb, ULONGLONG* lba, ULONG* count)
{
    const UCHAR* c = srb->cmnd;
    switch (c[0]) {
    case 0x88:
    case 0x8A:
        if (srb->cdb_len < 16)
            return -1;
        *lba = ULONGLONG(scsi_be32(c + 2)) << 32 | scsi_be32(c + 6);
        *count = scsi_be32(c + 10);
        return 0;
    case 0x28:
    case 0x2A:
        *lba = scsi_be32(c + 2);
        *count = scsi_be16(c + 7);
        return 0;
    case 0x08:
    case 0x0A:
        *lba = ULONG(c[1] & 0x1F) << 16 | ULONG(c[2]) << 8 | c[3];
        *count = c[4] != 0 ? c[4] : 256; // SBC: a transfer length of 0 means 256 blocks
        return 0;
    case 0xF0:
        // These two subcommands carry the LBA from byte 4 and the count from byte 9, not from
        // bytes 2 and 7 as the 10-byte commands do.
        if (c[1] == 0x10 && (c[2] == 0x0A || c[2] == 0x1A)) {
            *lba = scsi_be32(c + 4);
            *count = scsi_be16(c + 9);
            return 0;
        }
        return -1;
    default:
        return -1;
    }
}

ULONG scsi_stor_copy_xfer_buf(PUCHAR data, ULONG length, srb* srb, PULONG offset, BOOLEAN to_caller)
{
    // This check also keeps the subtraction below from wrapping. With a 512-byte buffer, offset
    // 500 and length 36, 12 bytes are copied and the offset becomes 512; the next call returns 0.
    if (*offset >= srb->request_bufflen)
        return 0;
    const ULONG room = srb->request_bufflen - *offset;
    const ULONG n = length < room ? length : room;
    PUCHAR at = static_cast<PUCHAR>(srb->request_buffer) + *offset;
    if (to_caller)
        RtlCopyMemory(data, at, n);
    else
        RtlCopyMemory(at, data, n);
    *offset += n;
    return n;
}

namespace {

// Copies min(length, resid) bytes at offset bufflen - resid; resid drops by the length
// when the whole length fitted.
void move_xfer_buf(PUCHAR buffer, ULONG length, srb* srb, BOOLEAN to_caller)
{
    // resid is signed, and a negative or oversized value would put the offset outside the buffer,
    // so nothing is copied and resid stays as it was.
    if (srb->resid < 0 || ULONG(srb->resid) > srb->request_bufflen) {
        tav_trace(TAV_DBG_ERROR, "Invalid resid - %#x\n", srb->resid);
        return;
    }
    const ULONG resid = ULONG(srb->resid);
    ULONG offset = srb->request_bufflen - resid;
    scsi_stor_copy_xfer_buf(buffer, length < resid ? length : resid, srb, &offset, to_caller);
    if (length <= resid)
        srb->resid = LONG(resid - length);
}

} // namespace

void scsi_stor_get_xfer_buf(PUCHAR buffer, ULONG length, srb* srb)
{
    move_xfer_buf(buffer, length, srb, TRUE);
}

void scsi_stor_set_xfer_buf(const UCHAR* buffer, ULONG length, srb* srb)
{
    move_xfer_buf(const_cast<PUCHAR>(buffer), length, srb, FALSE);
}

void scsi_send_reply(const UCHAR* reply, ULONG length, srb* srb)
{
    const ULONG n = length < srb->request_bufflen ? length : srb->request_bufflen;
    // Rewinds the cursor so that the reply starts at byte 0, whatever an earlier copy left in
    // resid. A 108-byte reply to a 36-byte buffer sends 36 and ends with resid 0; a 12-byte reply
    // to 252 bytes ends with 240.
    srb->resid = LONG(srb->request_bufflen);
    scsi_stor_set_xfer_buf(reply, n, srb);
    srb->resid = LONG(srb->request_bufflen - n);
}
