// kc51's UHS-II data commands: a normal CMD18/CMD25 with its length, or the pre-read and
// pre-write that open a stream, each as one 32-byte UHS-II command descriptor at the head
// of an ADMA3 chain (the transport appends the data entries and starts it), or through
// the UHS-II layer's register batches while ADMA3 is off; the transfer-size code by
// N_FCU, and the end of an open stream.
#include "core/cards/sd.h"
#include "core/cards/sd40.h"
#include "core/cards/sd_modes.h"
#include "core/cards/sd_protocol.h"
#include "core/cards/sd_stop_rules.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/scsi.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "core/tr_pcie_desc.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc32_chip.h"
#include "kc51_chip.h"
#include "kc51_uhs2.h"

namespace {

constexpr ULONG HDR_UHS2_NORMAL = 27; // a UHS-II descriptor with its length; the data follow
constexpr ULONG HDR_UHS2_STREAM = 19; // a UHS-II descriptor that opens a stream
constexpr ULONG ADMA3_RW_CMD12_OWED = 0x1;
constexpr UCHAR TMODE_LENGTH = 0x20;
constexpr UCHAR DESC_HEADER_DCMD = 0x11; // DCMD to node 1
constexpr UCHAR DESC_CONTROL_NORMAL = 0xC2, DESC_CONTROL_STREAM = 0x02;
constexpr UCHAR DESC_WRITE = 0x80;
constexpr UCHAR DESC_STOP_OWED = 0x02;
constexpr UCHAR DESC_STREAM = 0x02;
constexpr UCHAR DESC_VALID = 0x80;
constexpr UCHAR DMA_CFG_READ = 0x03, DMA_CFG_WRITE = 0x01;
constexpr ULONG DESC_BLOCK_LEN = 0x00002000;   // 512-byte blocks
constexpr ULONG DESC_STREAM_BYTES = 0x80000000; // the byte count of an open stream

void put_le(UCHAR* at, ULONG v, int n)
{
    for (int i = 0; i < n; i++)
        at[i] = UCHAR(v >> (8 * i));
}

// Builds the descriptor, after its header item, at the running offset; FALSE (nothing
// of it written) when the chain's room is used up.
bool add_uhs2_desc(cr* cr, card* card, ULONG type, bool write, ULONG address, ULONG blocks, UCHAR pack)
{
    transport* tr = cr->tr;
    const sd_card* sd = sd_block(card);
    const bool stream = type == HDR_UHS2_STREAM;
    if (ADMA3_CMD_AREA + tr_pcie(tr)->adma3_offset + sizeof(kc51_uhs2_desc) > DESC_AREA_SIZE ||
        !tr_pcie_add_adma3_desc_header(tr, type)) {
        TAV_TRACE(TAV_DBG_ERROR, "ADMA3 chain longer than its area, refused\n");
        return false;
    }
    kc51_uhs2_desc d = {};
    put_le(d.block_len, DESC_BLOCK_LEN, 4);
    if (!stream)
        put_le(d.block_count, blocks, 2);
    d.header[0] = DESC_HEADER_DCMD;
    d.control = stream ? DESC_CONTROL_STREAM : DESC_CONTROL_NORMAL;
    d.direction = write ? DESC_WRITE : 0;
    d.tmode = stream ? sd->sd40_duplex : UCHAR(sd->sd40_duplex | TMODE_LENGTH);
    d.command = write ? 25 : 18;
    put_le(d.address, address, 4);
    put_le(d.stream_len, stream ? SD40_STREAM_BLOCKS : 0, 4);
    put_le(d.byte_count, stream ? DESC_STREAM_BYTES : blocks * 512, 4);
    // A stream closed by the request before this one is ended ahead of the command.
    if (cr->adma3_rw_flags & ADMA3_RW_CMD12_OWED) {
        d.pre_stop = DESC_STOP_OWED;
        cr->adma3_rw_flags &= ~ADMA3_RW_CMD12_OWED;
    }
    d.stream = stream ? DESC_STREAM : 0;
    d.valid = DESC_VALID;
    d.dma_cfg = UCHAR(pack | (write ? DMA_CFG_WRITE : DMA_CFG_READ));
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&d);
    for (ULONG i = 0; i < sizeof(d); i++)
        tr_pcie_add_adma3_cmd(tr, i, bytes[i]);
    tr_pcie_adma3_update_offset(tr, sizeof(d));
    return true;
}

int prepare_normal(card* card, srb* srb, bool write)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    const UCHAR pack = kc51_sd40_get_tmod(card, sd->n_fcu);
    TAV_TRACE(TAV_DBG_SD, "ps=%d\n", pack);
    ULONGLONG lba = 0;
    ULONG count = 0;
    const int decoded = scsi_get_lba_and_len(srb, &lba, &count);
    if (decoded != 0)
        return decoded;
    if (!cr->adma3_active)
        return write ? sd40_comm_prepare_normal_write(card, srb) : sd40_comm_prepare_normal_read(card, srb);
    if (write)
        TAV_TRACE(TAV_DBG_SD, "ADMA3 UHSII Normal Write!\n");
    else
        TAV_TRACE(TAV_DBG_SD, "ADMA3 UHSII Normal Read!\n");
    sd->tmode = UCHAR(sd->sd40_duplex | TMODE_LENGTH);
    tr_pcie_init_cmd(cr->tr);
    if (!add_uhs2_desc(cr, card, HDR_UHS2_NORMAL, write, ULONG(lba), count, pack)) {
        tr_pcie_reset_desc(cr->tr);
        return KC31_FAIL(cr);
    }
    return 0;
}

int prepare_stream(card* card, srb* srb, bool write)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    if (!cr->adma3_active)
        return write ? sd40_comm_prepare_pre_write(card, srb) : sd40_comm_prepare_pre_read(card, srb);
    const UCHAR pack = kc51_sd40_get_tmod(card, sd->n_fcu);
    ULONGLONG lba = 0;
    ULONG count = 0;
    const int decoded = scsi_get_lba_and_len(srb, &lba, &count);
    if (decoded != 0)
        return decoded;
    const ULONG address = sd_address_arg(sd, lba);
    sd->tmode = sd->sd40_duplex;
    if (write)
        TAV_TRACE(TAV_DBG_SD, "ADMA3 UHSII Pre Write!\n");
    else
        TAV_TRACE(TAV_DBG_SD, "ADMA3 UHSII Pre Read!\n");
    tr_pcie_init_cmd(cr->tr);
    if (!add_uhs2_desc(cr, card, HDR_UHS2_STREAM, write, address, count, pack)) {
        tr_pcie_reset_desc(cr->tr);
        return KC31_FAIL(cr);
    }
    TAV_TRACE(TAV_DBG_SD, "**SD40_PLD_DW0(addr): %#x %#x %#x %#x\n", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
              (address >> 8) & 0xFF, address & 0xFF);
    TAV_TRACE(TAV_DBG_SD, "TMODE:%#x\n", sd->tmode);
    return 0;
}

} // namespace

// kc51's codes go on past 32 blocks: 64 gives 0x80, 128 0x90, 256 0xA0.
UCHAR kc51_sd40_get_tmod(card*, USHORT n_fcu)
{
    switch (n_fcu) {
    case 64: return 0x80;
    case 128: return 0x90;
    case 256: return 0xA0;
    default: return sd40_comm_get_tmod(n_fcu);
    }
}

int kc51_sd40_prepare_normal_read(card* card, srb* srb) { return prepare_normal(card, srb, false); }
int kc51_sd40_prepare_normal_write(card* card, srb* srb) { return prepare_normal(card, srb, true); }
int kc51_sd40_prepare_pre_read(card* card, srb* srb) { return prepare_stream(card, srb, false); }
int kc51_sd40_prepare_pre_write(card* card, srb* srb) { return prepare_stream(card, srb, true); }

// An open pre-read or pre-write first waits for the ring and the transaction, stops the
// engines and resets the UHS-II block; the CMD12 (with kc51's CMD13 rule for slow legacy
// cards, which never applies to a UHS-II card) is kc51's legacy stop.
int kc51_sd_stop_sequential(card* card, cr* cr)
{
    sd_card* sd = sd_block(card);
    int rb = 0;
    const bool stream_open = (sd->seq_state == SD_SEQ_PRE_READ && sd->last_dir == SD_DIR_READ) ||
                             (sd->seq_state == SD_SEQ_PRE_WRITE && sd->last_dir == SD_DIR_WRITE);
    if (stream_open) {
        TAV_TRACE(TAV_DBG_SD, "rw_mode:%#x, prev_dir:%#x\n", sd->seq_state, sd->last_dir);
        rb = wait_rb_complete(card);
        sd->sd40_seq_sectors = 0;
        sd_wr_reg_field(cr, REG_SEQ_STREAM, 0x01, 0x00);
        sd40_stop_stream(cr, card);
    }
    const int stopped = kc32_sd_stop_sequential(card, cr);
    if (stopped == 0 && rb != 0) {
        TAV_TRACE(TAV_DBG_SD, "Wait TPSM and RB complete fail\n");
        return rb;
    }
    return stopped;
}
