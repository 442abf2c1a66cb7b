// kc32 and kc53 SD data path: a read or write runs as one ADMA3 chain of 24-byte command
// descriptors followed by the data (status polls, a CMD12 owed by an open transfer, CMD23
// and CMD22 where the card needs them), or, with ADMA3 off, through the core's register
// batches; the end of an open transfer, the DMA set-up words and the engines' failure stop.
// kc51 runs the same preparation without CMD23 and CMD22 (it has neither SDUC support nor
// the CMD23 request) and with its own response code for CMD25.
#include <ids/kc_chips.h>

#include "core/cards/sd_adma3.h"
#include "core/cards/sd_modes.h"
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/scsi.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "core/tr_pcie_desc.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc32_chip.h"

namespace {

constexpr ULONG HDR_MORE = SD_ADMA3_HDR_MORE;
constexpr ULONG HDR_LAST = SD_ADMA3_HDR_LAST;
constexpr ULONG ADMA3_RW_CMD12_OWED = 0x1;
constexpr ULONG ADMA3_RW_MARK_DATA = 0x2;

using desc = sd_adma3_desc;

bool add_desc(cr* cr, ULONG header, const desc& d) { return sd_adma3_add_desc(cr, header, d); }

desc status_desc(ULONG index, ULONG argument) { return sd_adma3_cmd_desc(index, argument); }

// Legacy-speed card: no fast mode, so the card gets the extra CMD13 polls.
bool legacy_speed(ULONG t)
{
    if (sd_is_mmc(t))
        return (t & (SD_TYPE_HS | SD_TYPE_SDR50 | SD_TYPE_MMC_DDR52 | SD_TYPE_MMC_HS200)) == 0;
    return !sd_is_uhs2(t) && (t & (SD_TYPE_HS | SD_TYPE_SDR50 | SD_TYPE_DDR50 | SD_TYPE_SDR104 | SD_TYPE_DDR200)) == 0;
}

UCHAR width_code(ULONG t)
{
    static constexpr UCHAR codes[3] = {0, 4, 8};
    return codes[sd_data_width_code(t)];
}

bool is_sduc(const sd_card* sd) { return !sd_is_mmc(sd->sd_type) && (sd->capacity_type & SD_CAP_UC); }

bool is_kc51(const cr* cr) { return cr->device_id == ids::KC51_DEVICE_ID; }

// A CMD23 the SD road asked for; kc51 never sends one.
ULONG cmd23_pending(const cr* cr) { return is_kc51(cr) ? 0 : cr->adma3_cmd23_pending; }

ULONG64 card_address(const sd_card* sd, ULONGLONG lba) { return sd_block_addressed(sd) ? lba : lba * 512; }

// The chain's head: a CMD12 owed by an open transfer (with CMD13 around it for a slow
// card), the status poll before the data, CMD23 or CMD22 where the card needs them.
bool chain_head(cr* cr, card* card, ULONG64 address, USHORT n, bool write)
{
    sd_card* sd = sd_block(card);
    const bool slow = legacy_speed(sd->sd_type);
    const desc cmd13 = status_desc(13, sd->rca);
    bool started = false;
    auto start = [&] {
        if (!started)
            tr_pcie_init_cmd(cr->tr);
        started = true;
    };
    if (cr->adma3_rw_flags & ADMA3_RW_CMD12_OWED) {
        if (slow) {
            TAV_TRACE(TAV_DBG_SD, "Some cards, ADMA3 Send CMD13 before CMD12!\n");
            start();
            if (!add_desc(cr, HDR_MORE, cmd13))
                return false;
        }
        if (cmd23_pending(cr))
            cr->adma3_rw_flags &= ~ADMA3_RW_CMD12_OWED;
        TAV_TRACE(TAV_DBG_SD, "Pre Send CMD12 before %s!\n", write ? "Write" : "Read");
        start();
        static constexpr UCHAR cmd12_width[3] = {0x81, 0x85, 0x89};
        if (!add_desc(cr, HDR_MORE, {0x4C, 0x09, 0, 0, 0x20, cmd12_width[sd_data_width_code(sd->sd_type)], 0x88, 0}))
            return false;
        if (slow) {
            TAV_TRACE(TAV_DBG_SD, "Some cards, ADMA3 Send CMD13 after CMD12!\n");
            if (!add_desc(cr, HDR_MORE, cmd13))
                return false;
        }
    }
    if (cmd23_pending(cr) == 0) {
        if (cr->adma3_rw_flags & ADMA3_RW_CMD12_OWED)
            cr->adma3_rw_flags &= ~ADMA3_RW_CMD12_OWED;
        start();
        if (write) {
            TAV_TRACE(TAV_DBG_SD, "ADMA3 Polling Ready (CMD13) before Write!\n");
            desc ready = cmd13;
            ready.control = 0x30;
            if (!add_desc(cr, HDR_MORE, ready))
                return false;
            TAV_TRACE(TAV_DBG_SD, "After check card buffer ready, ADMA3 Send CMD13!\n");
        } else {
            TAV_TRACE(TAV_DBG_SD, "ADMA3 Send CMD13 before Read!\n");
        }
        if (!add_desc(cr, HDR_MORE, cmd13))
            return false;
        if (!write && slow) {
            TAV_TRACE(TAV_DBG_SD, "Some cards, ADMA3 Send CMD13 again before read!\n");
            if (!add_desc(cr, HDR_MORE, cmd13))
                return false;
        }
    } else {
        start();
        if (!add_desc(cr, HDR_MORE, status_desc(23, n)))
            return false;
        cr->adma3_cmd23_pending = 0;
    }
    if (!is_kc51(cr) && is_sduc(sd) && !add_desc(cr, HDR_MORE, status_desc(22, ULONG(address >> 32))))
        return false;
    return true;
}

int adma3_prepare(card* card, srb* srb, bool write)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    ULONGLONG lba = 0;
    ULONG count = 0;
    const int decoded = scsi_get_lba_and_len(srb, &lba, &count);
    if (decoded != 0)
        return decoded;
    const ULONG64 address = card_address(sd, lba);
    if (legacy_speed(sd->sd_type))
        tav_stall_us(500);
    const USHORT n = USHORT(count);
    if (!chain_head(cr, card, address, n, write)) {
        tr_pcie_reset_desc(cr->tr);
        return KC31_FAIL(cr);
    }
    const UCHAR mark = (cr->adma3_rw_flags & ADMA3_RW_MARK_DATA) ? 1 : 0;
    cr->adma3_rw_flags &= ~ADMA3_RW_MARK_DATA;
    const UCHAR width = width_code(sd->sd_type);
    const UCHAR cmd25_response = is_kc51(cr) ? 0x0D : 0x01;
    const desc data = write ? desc{0x59, cmd25_response, n, ULONG(address), mark, width, 0x8A, 0x21}
                            : desc{0x52, UCHAR(sd_is_uhs1(sd->sd_type) ? 0x01 : 0x21), n, ULONG(address), mark, width,
                                   0x8E, 0x23};
    if (!add_desc(cr, HDR_LAST, data)) {
        tr_pcie_reset_desc(cr->tr);
        return KC31_FAIL(cr);
    }
    return 0;
}

} // namespace

int kc32_fill_dma_cmd(cr* cr, ULONG length, UCHAR pack_size, int direction)
{
    transport* tr = cr->tr;
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_CTL, 0x80, 0x80);
    for (int i = 3; i >= 0; i--)
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, USHORT(REG_DMA_LEN0 + i), 0xFF, UCHAR(length >> (8 * i)));
    const UCHAR pack = pack_size <= 0x30 ? pack_size : 0x20;
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_CFG, 0xF3, UCHAR(pack | (direction == TR_FROM_CARD ? 3 : 1)));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_DATA_SOURCE, 0x01, 0x00);
    return 0;
}

// The register path asks a legacy-speed card for its status (CMD13 until ready for data)
// before CMD18: some of those cards are not ready for the read as soon as the last
// command ended.
int kc32_sd_prepare_read(card* card, srb* srb)
{
    cr* cr = sd_cr(card);
    if (!cr->adma3_active) {
        if (legacy_speed(sd_block(card)->sd_type)) {
            TAV_TRACE(TAV_DBG_SD, "Some cards, Send CMD13 before read!\n");
            if (sd_wait_data_buf_ready(cr, card) != 0) {
                card->rw_retry = 1;
                sd_block(card)->sd_err_flag |= SD_ERR_TIMEOUT;
                return 1;
            }
        }
        return sd_comm_prepare_read(card, srb);
    }
    TAV_TRACE(TAV_DBG_SD, "SD/MMC CMD %d\n", 18);
    return adma3_prepare(card, srb, false);
}

int kc32_sd_prepare_write(card* card, srb* srb)
{
    if (!sd_cr(card)->adma3_active)
        return sd_comm_prepare_write(card, srb);
    return adma3_prepare(card, srb, true);
}

int kc32_sd_prepare_rw_sequential(card* card, srb* srb)
{
    cr* cr = sd_cr(card);
    if (!cr->adma3_active)
        return sd_comm_prepare_rw_sequential(card, srb);
    ULONGLONG lba = 0;
    ULONG count = 0;
    const int decoded = scsi_get_lba_and_len(srb, &lba, &count);
    if (decoded != 0)
        return decoded;
    TAV_TRACE(TAV_DBG_SD, "ADMA3 Sequential RW!\n");
    const bool read = srb->data_dir == DATA_FROM_DEVICE;
    tr_pcie_init_cmd(cr->tr);
    const desc more = {0x00, 0xA4, USHORT(count), 0, 0, width_code(sd_block(card)->sd_type),
                       UCHAR(read ? 0x85 : 0x81), UCHAR(read ? 0x23 : 0x21)};
    if (!add_desc(cr, HDR_LAST, more)) {
        tr_pcie_reset_desc(cr->tr);
        return KC31_FAIL(cr);
    }
    return 0;
}

int kc32_sd_stop_sequential(card* card, cr*)
{
    sd_card* sd = sd_block(card);
    const bool slow = legacy_speed(sd->sd_type);
    TAV_TRACE(TAV_DBG_SD, "rw_mode:%#x, prev_dir:%#x\n", sd->seq_state, sd->last_dir);
    if (slow) {
        tav_stall_us(500);
        sd_cmd13(card);
    }
    TAV_TRACE(TAV_DBG_SD, "%s ADMA2 stop seq!\n",
              kc32_is_kc53(sd_cr(card)) ? "KC53" : is_kc51(sd_cr(card)) ? "KC51" : "KC32");
    const int stopped = sd_stop_transmission(card);
    if (stopped != 0) {
        card->rw_retry = 1;
        sd->sd_err_flag |= SD_ERR_RSP | SD_ERR_STOP;
        return stopped;
    }
    tav_stall_us(50);
    sd->seq_state = SD_SEQ_NONE;
    const int flushed = cr_wr_reg(sd_cr(card), REG_RBCTL, 0x80, 0x80);
    if (flushed != 0) {
        sd->sd_err_flag |= SD_ERR_CLOCK;
        return flushed;
    }
    if (slow)
        sd_cmd13(card);
    return 0;
}

namespace {

// The chip registers the stop dump reads, each group byte by byte with its lowest address
// in the most significant byte of the traced value.
struct reg_group {
    USHORT first;
    UCHAR count; // 3 or 4
    const char* label;
};
constexpr reg_group STOP_DUMP[] = {
    {0xFEC3, 4, "0xFEC3~C6"}, {0xFEC7, 4, "0xFEC7~CA"}, {0xFECB, 3, "0xFECB~CD"}, {0xFE20, 4, "0xFE20~23"},
    {0xFE24, 4, "0xFE24~27"}, {0xFE28, 4, "0xFE28~2B"}, {0xFE2C, 4, "0xFE2C~2F"}, {0xFDA0, 3, "0xFDA0~A2"},
    {0xFDA3, 3, "0xFDA3~A5"}, {0xFDA6, 3, "0xFDA6~A8"}, {0xFDA9, 4, "0xFDA9~AC"}, {0xFDAD, 4, "0xFDAD~B0"},
    {0xFDB1, 3, "0xFDB1~B3"},
};
constexpr ULONG STOP_DUMP_HOST[] = {HOST_CMD_ADDR, HOST_CMD_CTRL, HOST_DATA_ADDR, HOST_DATA_CTRL, HOST_REG_PORT,
                                    HOST_BIPR,     HOST_BIER,     HOST_TASK_LIST, HOST_TASK_CTRL};
// The command queue's new-task flags, tasks 31-24 first.
constexpr USHORT KC32_REG_CQ_NEW_TASK = 0xFDC2;
constexpr const char* CQ_TASK_RANGES[] = {"31~24", "23~16", "15~8", "7~0"};

void trace_group(cr* cr, const reg_group& g)
{
    ULONG value = 0;
    for (UCHAR i = 0; i < g.count; i++) {
        UCHAR b = 0;
        cr_rd_reg(cr, USHORT(g.first + i), &b);
        value = value << 8 | b;
    }
    if (g.count == 4)
        TAV_TRACE(TAV_DBG_CHIP, "%s: 0x%08x\n", g.label, value);
    else
        TAV_TRACE(TAV_DBG_CHIP, "%s: 0x%06x\n", g.label, value);
}

} // namespace

// After a failed batch or transfer: the command and data engines' states, the host
// registers, both engines stopped, the chip's register groups and (with command queueing
// over ADMA3) the queue's new-task flags traced, then the engine and ring buffer reset.
void kc32_stop_cmd(cr* cr, int)
{
    if (cr == nullptr || cr->tr == nullptr) {
        TAV_TRACE(TAV_DBG_CHIP, "kc32_stop_cmd Invalid parameter\n");
        return;
    }
    UCHAR cmd_state = 0, data_state = 0;
    cr_rd_reg(cr, 0xFDB5, &cmd_state);
    cr_rd_reg(cr, 0xFDB6, &data_state);
    TAV_TRACE(TAV_DBG_CHIP, "SD_CMD_STATE: 0x%x\n", cmd_state);
    TAV_TRACE(TAV_DBG_CHIP, "SD_DATA_STATE: 0x%x\n", data_state);
    for (const ULONG offset : STOP_DUMP_HOST)
        TAV_TRACE(TAV_DBG_CHIP, "BAR (0x%02x): 0x%08x\n", offset, cr_host_read(cr, offset));
    cr_host_write(cr, HOST_CMD_CTRL, HOST_ENGINE_STOP);
    cr_host_write(cr, HOST_DATA_CTRL, HOST_ENGINE_STOP);
    for (const reg_group& g : STOP_DUMP)
        trace_group(cr, g);
    const option& o = cr->option;
    if (cr->adma3_active && (o.cq_rand_enable || o.cq_seq_enable)) {
        for (USHORT i = 0; i < 4; i++) {
            UCHAR f = 0;
            cr_rd_reg(cr, USHORT(KC32_REG_CQ_NEW_TASK + i), &f);
            TAV_TRACE(TAV_DBG_CHIP, "CQ NEW TASK %s FLAG: 0x%x\n", CQ_TASK_RANGES[i], f);
        }
    }
    cr_wr_reg(cr, KC32_REG_ENGINE_RESET, 0xC0, 0xC0);
    cr_wr_reg(cr, REG_RBCTL, 0x80, 0x80);
}
