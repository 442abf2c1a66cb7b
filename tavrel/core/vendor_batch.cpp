// A tool's host command batch (app 0xE0): words are collected in the SCSI object, copied
// into the command buffer only when the tool sends them, and the read-back values are
// kept for the tool, so the driver's own batches in between neither see nor disturb them.
#include "vendor.h"

#include "cr.h"
#include "frame/trace.h"
#include "scsi_layer.h"
#include "tr_pcie.h"

int scsi_common_suit_rw_mem_cmd_buf(cr* cr, srb* srb)
{
    const UCHAR* c = srb->cmnd;
    vendor_batch* b = &cr->scsi->batch;
    switch (c[3]) {
    case 0x41:
        b->count = 0;
        RtlZeroMemory(b->read_back, sizeof(b->read_back));
        return SCSI_OK;
    case 0x42:
        if (c[4] > HOST_CMD_CHECK || b->count >= HOST_CMD_MAX_WORDS)
            return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
        b->words[b->count++] = host_cmd_word(c[4], USHORT(scsi_be16(c + 5)), c[7], c[8]);
        return SCSI_OK;
    case 0x43: {
        transport* tr = cr->tr;
        tr_pcie_init_cmd(tr);
        for (ULONG i = 0; i < b->count; i++) {
            const ULONG w = b->words[i];
            tr_pcie_add_cmd(tr, w >> 30, USHORT((w >> 16) & 0x3FFF), UCHAR(w >> 8), UCHAR(w));
        }
        if (tr_pcie_send_cmd(tr, TR_CARD_CORE, 1000) != 0)
            return VENDOR_FAIL(cr, srb, SENSE_WRITE_ERROR);
        // Read entry n's value lies at command-buffer byte n + 1.
        RtlCopyMemory(b->read_back, tr_pcie(tr)->cmd_buf + 1, sizeof(b->read_back));
        return SCSI_OK;
    }
    default: // 0x44
        if (srb->request_bufflen == 0)
            return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
        scsi_send_reply(&b->read_back[c[4]], 1, srb);
        srb->resid = 0;
        return SCSI_OK;
    }
}
