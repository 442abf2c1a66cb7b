// UHS-II read/write preparation: a normal CMD18/CMD25 DCMD with its length, or an
// open-ended stream (pre-read, pre-write) that the following sequential requests
// continue without a command, and the close of a stream that is not continued.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/scsi.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd40.h"
#include "sd_modes.h"
#include "sd_protocol.h"
#include "sd_stop_rules.h"

namespace {

constexpr ULONG PREPARE_TIMEOUT_MS = 200;
constexpr ULONG END_MARGIN = 4096;       // no stream within this many sectors of the card's end
constexpr ULONG STREAM_MIN_BLOCKS = 64;  // a stream opens for more blocks than this
constexpr ULONG LARGE_WRITE = 2048;
constexpr ULONG LARGE_WRITES_BEFORE_STREAM = 10;
constexpr ULONG SPECIAL_SEQ_MIN = 8;
constexpr UCHAR TMODE_LENGTH = 0x20;
constexpr ULONG RB_WAIT_ROUNDS = 5000;
constexpr UCHAR RB_READ_FULL = 0x02, RB_WRITE_EMPTY = 0x01;
constexpr ULONG ADMA3_HDR_STREAM_DATA = 0x33; // data entries of the open stream, no descriptor

void add(transport* tr, USHORT addr, UCHAR mask, UCHAR value) { tr_pcie_add_cmd(tr, HOST_CMD_WRITE, addr, mask, value); }

void add_le32(transport* tr, USHORT lsb, ULONG v)
{
    for (USHORT i = 0; i < 4; i++)
        add(tr, USHORT(lsb + i), 0xFF, UCHAR(v >> (8 * i)));
}

bool multiple_of(ULONG count, USHORT n) { return n != 0 && count % n == 0; }

bool clear_of_end(card* card, ULONGLONG lba, ULONG count)
{
    return lba + count + END_MARGIN < card->capacity;
}

bool special_mode(cr* cr) { return cr->option.sd40_special_seq_en != 0; }

void sd40_clear_sd_error(cr* cr)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->clear_error != nullptr)
        cr->sd_ops_prot->clear_error(cr);
    else
        sd_comm_clear_error(cr);
}

// The read continues the open pre-read.
bool continue_pre_read(card* card, srb* srb, ULONGLONG lba, ULONG count)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    if (!sd_check_seq(card, srb) || srb->data_dir != DATA_FROM_DEVICE ||
        ULONGLONG(sd->sd40_seq_rd_sectors) + count > SD40_STREAM_BLOCKS || !clear_of_end(card, lba, count))
        return false;
    if (special_mode(cr) ? (count & 1) != 0 : !(multiple_of(sd->last_sec_cnt, sd->n_fcu) && multiple_of(count, sd->n_fcu)))
        return false;
    if (special_mode(cr))
        sd->sd40_seq_sectors += count;
    TAV_TRACE(TAV_DBG_SD, "sd_card->sd40_seq_sectors=%#x \n", sd->sd40_seq_sectors);
    return true;
}

bool continue_pre_write(card* card, srb* srb, ULONGLONG lba, ULONG count)
{
    sd_card* sd = sd_block(card);
    return sd_check_seq(card, srb) && srb->data_dir != DATA_FROM_DEVICE &&
           ULONGLONG(sd->sd40_seq_wr_sectors) + count <= SD40_STREAM_BLOCKS && multiple_of(sd->last_sec_cnt, sd->n_fcu) &&
           multiple_of(count, sd->n_fcu) && clear_of_end(card, lba, count);
}

// Closes the open stream; 0, or 1 when the stop failed.
int close_stream(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    if (cr->adma3_active) {
        cr->adma3_rw_flags |= 1;
        sd->seq_state = SD_SEQ_NONE;
        return 0;
    }
    const int stopped = sd_stop_seq_rw(card);
    sd->seq_state = SD_SEQ_NONE;
    if (stopped != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// Opens a batch with the data command's header, TMODE and data address; returns the address.
ULONG open_data_command(cr* cr, card* card, ULONGLONG lba, UCHAR tmode)
{
    sd_card* sd = sd_block(card);
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    add(tr, SD40_HDR, 0xFF, sd40_rw_header(cr, card));
    add(tr, SD40_HDR + 1, 0xFF, sd->sd40.hdr1);
    sd->tmode = tmode;
    add(tr, SD40_ARG2, 0xFF, tmode);
    const ULONG addr = sd_address_arg(sd, lba);
    add_le32(tr, SD40_PLD_DW0, addr);
    return addr;
}

// The CMD18/CMD25 of the request that `r` decodes.
struct data_request {
    ULONGLONG lba;
    ULONG count;
    UCHAR pack; // the DMA pack size
    bool write;
    bool stream; // a pre-read or pre-write that opens a stream, else a normal transfer
};

// The direction, index and DMA set-up of the data command (a stream's open length, or the
// request's bytes) and its start, into the open batch.
void add_data_start(cr* cr, const data_request& r)
{
    transport* tr = cr->tr;
    add(tr, SD40_ARG0, 0x80, r.write ? 0x80 : 0x00);
    add(tr, SD40_ARG3, 0xFF, r.write ? 25 : 18);
    cr_fill_dma_cmd(cr, r.stream ? 0x80000000 : r.count * 512, r.pack, r.write ? TR_TO_CARD : TR_FROM_CARD);
    // kc51 marks a normal read in its DMA configuration (cleared after the transfer, sd_rw).
    if (!r.stream && !r.write && sd_chip_is(cr, ids::KC51_DEVICE_ID))
        add(tr, REG_DMA_CFG, KC51_DMA_CFG_READ, KC51_DMA_CFG_READ);
    add(tr, SD40_TRAN, 0xFF, SD40_TRAN_START);
}

// The batch that opens a stream (a pre-read, or a pre-write), sent and waited for.
int open_stream(card* card, const data_request& r)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    sd_wr_reg_field(cr, REG_SEQ_STREAM, 0x01, 0x01);
    transport* tr = cr->tr;
    const ULONG addr = open_data_command(cr, card, r.lba, sd->sd40_duplex);
    add_le32(tr, SD40_PLD_DW1, 0);
    add_le32(tr, SD40_TLEN, SD40_STREAM_BLOCKS);
    TAV_TRACE(TAV_DBG_SD, "**SD40_PLD_DW0(addr): %#x %#x %#x %#x\n", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF,
              (addr >> 8) & 0xFF, addr & 0xFF);
    TAV_TRACE(TAV_DBG_SD, "TMODE:%#x\n", sd->tmode);
    add_data_start(cr, r);
    return tr_pcie_send_cmd(tr, TR_CARD_CORE, PREPARE_TIMEOUT_MS);
}

// The data command of a normal transfer, whose header the base batch sent: started
// without waiting, the transfer that follows waits for its end. Writes count the run of
// large writes that lets a pre-write open.
int start_normal(card* card, srb* srb, const data_request& r)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    if (r.write && (card->fallback_flags2 & SD40_RW_WRITE_AFTER_LARGE) &&
        (cr->option.sd40_ctl & SD40_CTL_EARLY_IC_RULES)) {
        if (sd->last_dir == SD_DIR_WRITE && r.count >= LARGE_WRITE)
            sd->sd40.large_write_cnt++;
        else
            sd->sd40.large_write_cnt = 0;
    }
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    add_data_start(cr, r);
    tr_pcie_add_cmd(tr, HOST_CMD_CHECK, SD40_TRAN, SD40_TRAN_END, SD40_TRAN_END);
    sd40_trace_data_tlp(card, srb);
    tr_pcie_send_cmd_no_wait(tr);
    return 0;
}

// A stream or a normal transfer for the request: 0, the CDB's decode failure, or the
// stream batch's result.
int prepare_data_command(card* card, srb* srb, bool write, bool stream)
{
    data_request r = {};
    r.pack = sd40_get_tmod(card, sd_block(card)->n_fcu);
    r.write = write;
    r.stream = stream;
    TAV_TRACE(TAV_DBG_SD, "%s\n", !write ? "**SD/MMC CMD18" : stream ? "**SD/MMC CMD25" : "***SD/MMC CMD25");
    const int decoded = scsi_get_lba_and_len(srb, &r.lba, &r.count);
    if (decoded != 0)
        return decoded;
    return stream ? open_stream(card, r) : start_normal(card, srb, r);
}

int sd40_prepare_normal_rw_base(card* card, srb* srb, ULONG count)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    ULONGLONG lba = 0;
    ULONG n = 0;
    const int decoded = scsi_get_lba_and_len(srb, &lba, &n);
    if (decoded != 0)
        return decoded;
    if (cr->adma3_active)
        return 0;
    sd_wr_reg_field(cr, SD40_BUSY_CTL, SD40_BUSY_MASK, SD40_BUSY_DATA);
    TAV_TRACE(TAV_DBG_SD, "Normal RW, wait EBSY\n");
    transport* tr = cr->tr;
    const ULONG addr = open_data_command(cr, card, lba, UCHAR(sd->sd40_duplex | TMODE_LENGTH));
    add_le32(tr, SD40_PLD_DW1, count);
    TAV_TRACE(TAV_DBG_SD, "data_addr: %#x\n", addr);
    return tr_pcie_send_cmd(tr, TR_CARD_SD, PREPARE_TIMEOUT_MS);
}

} // namespace

int sd40_comm_prepare_normal_read(card* card, srb* srb) { return prepare_data_command(card, srb, false, false); }
int sd40_comm_prepare_normal_write(card* card, srb* srb) { return prepare_data_command(card, srb, true, false); }

int sd40_prepare_rw_base(card* card, srb* srb)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    ULONGLONG lba = 0;
    ULONG count = 0;
    const int decoded = scsi_get_lba_and_len(srb, &lba, &count);
    if (decoded != 0)
        return decoded;
    if (sd->seq_state == SD_SEQ_PRE_READ) {
        if (continue_pre_read(card, srb, lba, count))
            return 0;
        return close_stream(cr, card);
    }
    if (sd->seq_state == SD_SEQ_PRE_WRITE) {
        if (continue_pre_write(card, srb, lba, count))
            return 0;
        return close_stream(cr, card);
    }
    if (special_mode(cr))
        sd_check_seq(card, srb);
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    sd40_add_block_length(cr, 512);
    return tr_pcie_send_cmd(tr, TR_CARD_CORE, PREPARE_TIMEOUT_MS);
}

int can_go_pre_read_mode(card* card, srb* srb)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    ULONGLONG lba = 0;
    ULONG count = 0;
    if (scsi_get_lba_and_len(srb, &lba, &count) != 0)
        return 0;
    if (special_mode(cr))
        TAV_TRACE(TAV_DBG_SD, "sd_card->seq_num=%#x \n", sd->seq_num);
    const bool size_ok = special_mode(cr) ? count > STREAM_MIN_BLOCKS || sd->seq_num >= SPECIAL_SEQ_MIN
                                          : count > STREAM_MIN_BLOCKS && multiple_of(count, sd->n_fcu);
    if (!cr->option.adma_mode || srb->data_dir != DATA_FROM_DEVICE || !size_ok || !clear_of_end(card, lba, count) ||
        (card->fallback_flags2 & SD40_RW_NO_STREAM))
        return 0;
    if (special_mode(cr))
        sd->sd40_seq_sectors = count;
    TAV_TRACE(TAV_DBG_SD, "sd_card->sd40_seq_sectors=%#x \n", sd->sd40_seq_sectors);
    return 1;
}

int can_go_pre_write_mode(card* card, srb* srb)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    ULONGLONG lba = 0;
    ULONG count = 0;
    if (scsi_get_lba_and_len(srb, &lba, &count) != 0)
        return 0;
    const bool size_ok = count > STREAM_MIN_BLOCKS || (special_mode(cr) && sd->seq_num >= SPECIAL_SEQ_MIN);
    const bool large_ok = !((card->fallback_flags2 & SD40_RW_WRITE_AFTER_LARGE) &&
                            (cr->option.sd40_ctl & SD40_CTL_EARLY_IC_RULES)) ||
                          sd->sd40.large_write_cnt >= LARGE_WRITES_BEFORE_STREAM;
    return cr->option.adma_mode && srb->data_dir != DATA_FROM_DEVICE && size_ok && multiple_of(count, sd->n_fcu) &&
           clear_of_end(card, lba, count) && !(card->fallback_flags2 & SD40_RW_NO_STREAM) && large_ok;
}

int sd40_comm_prepare_pre_read(card* card, srb* srb) { return prepare_data_command(card, srb, false, true); }
int sd40_comm_prepare_pre_write(card* card, srb* srb) { return prepare_data_command(card, srb, true, true); }

int sd40_prepare_normal_rw(card* card, srb* srb)
{
    cr* cr = sd_cr(card);
    ULONGLONG lba = 0;
    ULONG count = 0;
    scsi_get_lba_and_len(srb, &lba, &count);
    const int base = sd40_prepare_normal_rw_base(card, srb, count);
    if (base != 0) {
        sd40_clear_sd_error(cr);
        card->rw_retry = 1;
        sd_block(card)->sd_err_flag |= SD_ERR_TIMEOUT;
        return base;
    }
    const sd_ops_prot* ops = cr->sd_ops_prot;
    if (srb->data_dir == DATA_FROM_DEVICE)
        return ops != nullptr && ops->prepare_normal_read != nullptr ? ops->prepare_normal_read(card, srb)
                                                                     : sd40_comm_prepare_normal_read(card, srb);
    return ops != nullptr && ops->prepare_normal_write != nullptr ? ops->prepare_normal_write(card, srb)
                                                                  : sd40_comm_prepare_normal_write(card, srb);
}

int sd_prepare_uhsii_rw(card* card, srb* srb)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    const int base = sd40_prepare_rw_base(card, srb);
    if (base != 0) {
        sd40_clear_sd_error(cr);
        card->rw_retry = 1;
        sd->sd_err_flag |= SD_ERR_TIMEOUT;
        return base;
    }
    if (sd->seq_state == SD_SEQ_LEGACY)
        return -1;
    ULONGLONG lba = 0;
    ULONG count = 0;
    scsi_get_lba_and_len(srb, &lba, &count);
    if (sd->seq_state == SD_SEQ_PRE_READ || sd->seq_state == SD_SEQ_PRE_WRITE) {
        (sd->seq_state == SD_SEQ_PRE_READ ? sd->sd40_seq_rd_sectors : sd->sd40_seq_wr_sectors) += count;
        // The stream continues with no command; under ADMA3 the chain is one item whose
        // data entries follow it straight away.
        if (cr->adma3_active && !tr_pcie_add_adma3_desc_header(cr->tr, ADMA3_HDR_STREAM_DATA)) {
            CR_FAIL(cr);
            return 1;
        }
        return 0;
    }
    const sd_ops_prot* ops = cr->sd_ops_prot;
    const ULONG ctl = cr->option.sd40_ctl;
    int opened = -1;
    if ((ctl & SD40_CTL_PRE_READ) && can_go_pre_read_mode(card, srb)) {
        sd->sd40_seq_rd_sectors = count;
        sd->seq_state = SD_SEQ_PRE_READ;
        opened = ops != nullptr && ops->prepare_pre_read != nullptr ? ops->prepare_pre_read(card, srb)
                                                                    : sd40_comm_prepare_pre_read(card, srb);
    } else if ((ctl & SD40_CTL_PRE_WRITE) && can_go_pre_write_mode(card, srb)) {
        sd->sd40_seq_wr_sectors = count;
        sd->seq_state = SD_SEQ_PRE_WRITE;
        opened = ops != nullptr && ops->prepare_pre_write != nullptr ? ops->prepare_pre_write(card, srb)
                                                                     : sd40_comm_prepare_pre_write(card, srb);
    } else {
        if (sd_chip_is(cr, ids::KC51_DEVICE_ID))
            cr_host_write(cr, HOST_BIER, cr->int_enable & ~BIER_CHUNK_DONE);
        return sd40_prepare_normal_rw(card, srb);
    }
    // A stream whose preparation failed is not open: the request fails here instead of
    // waiting for a transfer that never starts.
    if (opened != 0) {
        sd->seq_state = SD_SEQ_NONE;
        sd_wr_reg_field(cr, REG_SEQ_STREAM, 0x01, 0x00);
        sd40_clear_error(cr);
        card->rw_retry = 1;
        sd->sd_err_flag |= SD_ERR_TIMEOUT;
        CR_FAIL(cr);
        return opened;
    }
    cr_host_write(cr, HOST_BIER, cr->int_enable | BIER_CHUNK_DONE);
    return 0;
}

void sd40_stop_stream(cr* cr, card* card, sd40_reset_hold hold)
{
    cr_host_write(cr, HOST_CMD_CTRL, cr_host_read(cr, HOST_CMD_CTRL) | HOST_ENGINE_STOP);
    KeMemoryBarrier();
    cr_host_write(cr, HOST_DATA_CTRL, cr_host_read(cr, HOST_DATA_CTRL) | HOST_ENGINE_STOP);
    KeMemoryBarrier();
    if (hold != nullptr)
        hold(cr, true);
    const bool kc51 = sd_chip_is(cr, ids::KC51_DEVICE_ID);
    if (sd_is_uhs2(sd_block(card)->sd_type)) {
        if (kc51 || sd_chip_is(cr, ids::KC41A_DEVICE_ID) || sd_chip_is(cr, ids::KC42A_DEVICE_ID))
            sd_wr_reg_field(cr, SD40_RST_CTL, 0x02, 0x02);
        sd_wr_reg_field(cr, SD40_CTRL, SD40_CTRL_RESET, SD40_CTRL_RESET);
    }
    if (hold != nullptr)
        hold(cr, false);
    sd40_clear_sd_error(cr);
    // kc51 resets its SD and DMA engines instead of marking the DMA configuration.
    if (kc51)
        sd_wr_reg_field(cr, SD40_KC51_ENGINE_RESET, SD40_KC51_ENGINES, SD40_KC51_ENGINES);
    else
        sd_wr_reg_field(cr, REG_DMA_CFG, 0x80, 0x80);
    cr_host_write(cr, HOST_BIER, cr->int_enable & ~BIER_CHUNK_DONE);
    KeMemoryBarrier();
}

namespace {

constexpr UCHAR STATUS0_TPSM_MASK = 0xF0, STATUS0_TPSM_IDLE = 0x60;
constexpr UCHAR STATUS3_DLSM_MASK = 0xF8, STATUS3_DLSM_IDLE = 0x28;

// The early kc41 (up to IC 4) and kc42 (up to IC 3) report a full ring buffer before the
// data link is done with the burst: their pre-read ends only once SD40_STATUS3 shows the
// link idle. *done; 0, or 1 when the read failed.
int pre_read_link_idle(cr* cr, bool* done)
{
    const bool early = (sd_chip_is(cr, ids::KC41_DEVICE_ID) && cr->ic_version <= 4) ||
                       (sd_chip_is(cr, ids::KC42_DEVICE_ID) && cr->ic_version <= 3);
    if (!early) {
        *done = true;
        return 0;
    }
    UCHAR st3 = 0;
    if (sd_rd_reg(cr, SD40_STATUS3, &st3) != 0)
        return 1;
    *done = (st3 & STATUS3_DLSM_MASK) == STATUS3_DLSM_IDLE;
    return 0;
}

// SD40_STATUS0 read `times` in a row: *idle when every read shows the transaction layer
// idle. 0, or 1 when a read failed.
int tpsm_idle(cr* cr, int times, bool* idle, UCHAR* st0)
{
    *idle = true;
    for (int i = 0; i < times; i++) {
        if (sd_rd_reg(cr, SD40_STATUS0, st0) != 0)
            return 1;
        *idle = *idle && (*st0 & STATUS0_TPSM_MASK) == STATUS0_TPSM_IDLE;
    }
    return 0;
}

// One round of the stream end wait. *done; 0, or 1 when a register read failed.
int rb_round(card* card, bool* done, UCHAR* rb, UCHAR* st0)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    *done = false;
    if (sd_rd_reg(cr, REG_RBCTL, rb) != 0)
        return 1;
    if (sd->seq_state == SD_SEQ_PRE_READ) {
        if (*rb & RB_READ_FULL) {
            if (special_mode(cr))
                TAV_TRACE(TAV_DBG_SD, "Wait RB full break!\n");
            return pre_read_link_idle(cr, done);
        }
        // In special sequence mode a stream that ends inside an N_FCU group never fills
        // the ring buffer: the transaction layer going idle ends it.
        if (special_mode(cr) && !multiple_of(sd->sd40_seq_sectors, sd->n_fcu)) {
            TAV_TRACE(TAV_DBG_SD, "Wait TPSM break!\n");
            return tpsm_idle(cr, 3, done, st0);
        }
        return 0;
    }
    if (sd->seq_state == SD_SEQ_PRE_WRITE) {
        if (*rb & RB_WRITE_EMPTY)
            return tpsm_idle(cr, 2, done, st0);
        return 0;
    }
    // No stream open: nothing to wait for.
    *done = true;
    return 0;
}

} // namespace

int wait_rb_complete(card* card)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    UCHAR rb = 0, st0 = 0;
    bool done = false;
    for (ULONG i = 0; i < RB_WAIT_ROUNDS && !done; i++) {
        if (rb_round(card, &done, &rb, &st0) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        if (!done)
            tav_stall_us(1000);
    }
    TAV_TRACE(TAV_DBG_SD, "RBCTL:%#x SD40_STATUS0:%#x\n", rb, st0);
    TAV_TRACE(TAV_DBG_SD, "sd_card->sd40_seq_sectors=%#x\n", sd->sd40_seq_sectors);
    if (!done) {
        TAV_TRACE(TAV_DBG_SD, "wait tpsm fail\n");
        return TR_TIMEOUT;
    }
    return 0;
}
