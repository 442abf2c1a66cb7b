// SD command queueing, the card's side: announcing tasks (CMD44 count, id and direction,
// CMD45 address), finding ready ones (CMD13 with the task-status bit: by plain commands,
// by an ADMA3 descriptor the chip repeats, by the chip's hardware CMD13 or its parallel
// polling), executing one (CMD46 or CMD47 and its data), and the switch of the queue
// for SD and MMC cards.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/scsi.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "core/tr_pcie_desc.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_adma3.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr ULONG CMD44_READ = 1u << 30;
constexpr ULONG RCA_TASK_STATUS = 0x8000; // CMD13 argument bit: the task status instead
constexpr ULONG TASK_POLL_TIMEOUT_MS = 500;
constexpr int PLAIN_TASK_POLLS = 5000;
constexpr int HW_TASK_POLLS = 50000;
constexpr USHORT REG_CQ_TASK_STATUS = 0xFDC6; // ..0xFDC9: bits 31:24 .. 7:0
constexpr USHORT REG_CQ_STATUS = 0xFEC3;      // bit 7: a hardware CMD13 failed
constexpr USHORT REG_RBCTL = 0xFE34;
constexpr USHORT REG_KC51_DMA_CTL = 0xFE2C;
constexpr ULONG HOST_PARALLEL_CMD13 = 0x24;
constexpr ULONG PARALLEL_CMD13_BUSY = 0x80000000;

// The checks every queue operation starts with: the card ready, no error marks, its clock.
int common_start(cr* cr, card* card)
{
    if (sd_check_card_ready(card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    sd_card* sd = sd_block(card);
    sd->sd_err_flag = 0;
    if (sd_switch_clock(cr, card) != 0) {
        sd->sd_err_flag |= SD_ERR_CLOCK;
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

bool kc32_family(cr* cr) { return sd_chip_is(cr, ids::KC32_DEVICE_ID) || sd_chip_is(cr, ids::KC53_DEVICE_ID); }


void rearm_parallel_status(cr* cr)
{
    for (int i = 3; i >= 0; i--)
        cr_wr_reg(cr, USHORT(REG_CQ_TASK_STATUS + i), 0xFF, 0xFF);
}

// The chip's hardware CMD13 (kc32, kc53), once per round until the interrupt's DPC has
// latched a task-status word with a ready task; a 10 us pause before each round.
int poll_hw_cmd13(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "ADMA3 HW Send CMD13 Once, Check Task Ready!\n");
    sd->sd_task_status = 0;
    for (int polls = 1;; polls++) {
        tav_stall_us(10);
        if (tr_pcie_send_cmd13_once(cr->tr, TR_CARD_SD, TASK_POLL_TIMEOUT_MS) != 0) {
            TAV_TRACE(0x10000, "HW polling task once fail!\n");
            CR_FAIL(cr);
            return 1;
        }
        if (sd->sd_task_status != 0) {
            rearm_parallel_status(cr);
            return 0;
        }
        if (polls >= HW_TASK_POLLS) {
            TAV_TRACE(TAV_DBG_SD, "polling task time out!\n");
            CR_FAIL(cr);
            return 1;
        }
    }
}

// One ADMA3 descriptor whose CMD13 the chip repeats until a task is ready (kc51).
int poll_adma3_cmd13(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "ADMA3 Send CMD13, HW auto polling Task Ready!\n");
    tr_pcie_init_cmd(cr->tr);
    int result = -1;
    if (sd_adma3_add_desc(cr, SD_ADMA3_HDR_LAST, sd_adma3_cmd_desc(13, sd->rca | RCA_TASK_STATUS, 0x38)))
        result = tr_pcie_adma3_send_cmd(cr->tr, TR_CARD_SD, TASK_POLL_TIMEOUT_MS);
    else
        tr_pcie_reset_desc(cr->tr);
    if (result >= 0) {
        UCHAR b[4] = {};
        for (int i = 0; i < 4; i++)
            sd_rd_reg(cr, USHORT(SD_REG_CMD0 + 1 + i), &b[i]);
        sd->sd_task_status = ULONG(b[0]) << 24 | ULONG(b[1]) << 16 | ULONG(b[2]) << 8 | b[3];
        return 0;
    }
    TAV_TRACE(0x10000, "HW auto polling task time out!\n");
    sd_wr_reg(cr, REG_CQ_STATUS, 0x80, 0x80);
    CR_FAIL(cr);
    return 1;
}

// CMD13 with the task-status bit until a task is ready; the task status is looked at
// 100 us after each answer.
int poll_plain_cmd13(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "Start polling task:\n");
    sd->sd_task_status = 0;
    for (int polls = 1; polls <= PLAIN_TASK_POLLS; polls++) {
        sd_command request = {};
        request.cmd_idx = 13;
        request.arg = sd->rca | RCA_TASK_STATUS;
        request.retries = SD_RETRIES;
        request.timeout_ms = SD_CMD_TIMEOUT_MS;
        request.rsp_type = SD_RSP_R1;
        request.rsp_len = 5;
        if (sd_send_cmd(cr, card, &request) != 0) {
            TAV_TRACE(0x10000, "CMD13 Polling Times: %d\n", polls);
            CR_FAIL(cr);
            return 1;
        }
        tav_stall_us(100);
        if (sd->sd_task_status != 0) {
            TAV_TRACE(TAV_DBG_SD, "Check Task Status OK, sd_task_status = 0x%x\n", sd->sd_task_status);
            return 0;
        }
    }
    TAV_TRACE(TAV_DBG_SD, "No Task Ready, sd_task_status = 0x%x\n", sd->sd_task_status);
    CR_FAIL(cr);
    return 1;
}

// CMD46 (read) or CMD47 (write) of task `id` with its data set up: an ADMA3 descriptor
// that the data transfer runs, or a register batch started without waiting.
int prepare_task(card* card, srb* srb, UCHAR id, bool write)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "SD/MMC CMD %d\n", write ? 47 : 46);
    ULONGLONG lba = 0;
    ULONG count = 0;
    const int decoded = scsi_get_lba_and_len(srb, &lba, &count);
    if (decoded != 0)
        return decoded;
    cr_wr_reg(cr, REG_RBCTL, 0x80, 0x80);
    static constexpr UCHAR widths[3] = {0, 4, 8};
    const UCHAR width_code = sd_data_width_code(sd->sd_type);
    const UCHAR response = sd_is_uhs1(sd->sd_type) ? 0x01 : 0x21;
    if (cr->adma3_active) {
        if (write)
            TAV_TRACE(TAV_DBG_SD, "ADMA3 Send CMD47 for CMD Queue Write!\n");
        else
            TAV_TRACE(TAV_DBG_SD, "ADMA3 Send CMD46 for CMD Queue Read!\n");
        tr_pcie_init_cmd(cr->tr);
        const sd_adma3_desc d = {UCHAR(0x40 | (write ? 47 : 46)), response, USHORT(count), ULONG(id) << 16, 0,
                                 widths[width_code], UCHAR(write ? 0x8A : 0x8E), UCHAR(write ? 0x21 : 0x23)};
        if (!sd_adma3_add_desc(cr, SD_ADMA3_HDR_LAST, d)) {
            tr_pcie_reset_desc(cr->tr);
            return 1;
        }
        return 0;
    }
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    const UCHAR cmd[5] = {UCHAR(0x40 | (write ? 47 : 46)), 0, id, 0, 0};
    for (int i = 0; i < 5; i++)
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, USHORT(SD_REG_CMD0 + i), 0xFF, cmd[i]);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BYTE_CNT_L, 0xFF, 0x00);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BYTE_CNT_H, 0xFF, 0x02);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BLOCK_CNT_L, 0xFF, UCHAR(count));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BLOCK_CNT_H, 0xFF, UCHAR(count >> 8));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_DATA_SOURCE, 0x01, 0x00);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CFG1, 0x03, width_code);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CFG2, 0xFF, response);
    cr_fill_dma_cmd(cr, count * 512, 0x20, srb->data_dir);
    if (!write && sd_chip_is(cr, ids::KC51_DEVICE_ID))
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_KC51_DMA_CTL, 0x08, 0x08);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_TRANSFER, 0xFF, UCHAR(write ? 0x8A : 0x8E));
    tr_pcie_add_cmd(tr, HOST_CMD_CHECK, SD_REG_TRANSFER, 0x40, 0x40);
    tr_pcie_send_cmd_no_wait(tr);
    return 0;
}

// The CMD44 argument: block count, task id, read bit, SDUC address bits 37:32.
ULONG cmd44_arg(const sd_card* sd, LONG dir, UCHAR id, ULONGLONG lba, USHORT count)
{
    ULONG arg = ULONG(count) | ULONG(id) << 16 | (dir == SD_CQ_DIR_READ ? CMD44_READ : 0);
    if (!sd_is_mmc(sd->sd_type) && (sd->capacity_type & SD_CAP_UC))
        arg |= ULONG((lba >> 32) & 0x3F) << 24;
    return arg;
}

void trace_task(UCHAR id, LONG dir, ULONGLONG lba, USHORT count)
{
    TAV_TRACE(TAV_DBG_SD, "sd_queuing: task_id = %#x\n", id);
    const char* unit = count < 2 ? "sector" : "sectors";
    if (dir == SD_CQ_DIR_READ)
        TAV_TRACE(TAV_DBG_SD, "sd_queuing: Read %d %s from 0x%x\n", count, unit, ULONG(lba));
    else
        TAV_TRACE(TAV_DBG_SD, "sd_queuing: Write %d %s to 0x%x\n", count, unit, ULONG(lba));
}

// Task announcements one ADMA3 chain carries: a CMD44 and a CMD45 descriptor each.
constexpr UCHAR TASKS_PER_CHAIN = UCHAR(ADMA3_MAX_HDRS / 2);

int send_task_chain(cr* cr)
{
    if (tr_pcie_adma3_send_cmd(cr->tr, TR_CARD_SD, SD_QUEUE_CMD_TIMEOUT_MS) >= 0)
        return 0;
    TAV_TRACE(TAV_DBG_ERROR, "sd_queuing: the ADMA3 chain of the tasks failed\n");
    CR_FAIL(cr);
    return 1;
}

} // namespace

UCHAR sd_queue_error_status(cr* cr)
{
    sd_print_register(cr);
    UCHAR stat1 = 0;
    sd_rd_reg(cr, SD_REG_STAT1, &stat1);
    sd_clear_error(cr);
    return stat1;
}



ULONG sd_cq_cmd44_arg(card* card, LONG dir, UCHAR id, ULONGLONG lba, USHORT count)
{
    return cmd44_arg(sd_block(card), dir, id, lba, count);
}

void sd_cq_trace_task(UCHAR id, LONG dir, ULONGLONG lba, USHORT count) { trace_task(id, dir, lba, count); }

// Announces the tasks in one go: an ADMA3 chain of CMD44/CMD45 descriptors, or the
// commands one by one. The chain's result is checked: a chain that failed leaves the
// tasks unannounced, and the queue must not wait for them. The descriptor area takes the
// pairs of 30 tasks (ADMA3_MAX_HDRS items), fewer than a full queue of 32: a longer batch
// goes as several chains, each sent and checked before the next is built.
int sd_card_comm_queuing_transaction_multi(const LONG* dirs, card* card, const UCHAR* ids, const ULONGLONG* lbas,
                                           const USHORT* counts, UCHAR count)
{
    cr* cr = sd_cr(card);
    if (common_start(cr, card) != 0)
        return 1;
    const sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "sd_queuing: task_cnt = %d\n", count);
    tr_pcie_init_cmd(cr->tr);
    for (UCHAR i = 0; i < count; i++) {
        trace_task(ids[i], dirs[i], lbas[i], counts[i]);
        const ULONG a44 = cmd44_arg(sd, dirs[i], ids[i], lbas[i], counts[i]);
        const ULONG a45 = ULONG(lbas[i]);
        if (cr->adma3_active) {
            TAV_TRACE(TAV_DBG_SD, "ADMA3 Send CMD44 for CMD Queue!\n");
            TAV_TRACE(TAV_DBG_SD, "ADMA3 Send CMD45 for CMD Queue!\n");
            const bool chain_ends = i + 1 == count || (i + 1) % TASKS_PER_CHAIN == 0;
            if (!sd_adma3_add_desc(cr, SD_ADMA3_HDR_MORE, sd_adma3_cmd_desc(44, a44)) ||
                !sd_adma3_add_desc(cr, chain_ends ? SD_ADMA3_HDR_LAST : SD_ADMA3_HDR_MORE,
                                   sd_adma3_cmd_desc(45, a45))) {
                tr_pcie_reset_desc(cr->tr);
                CR_FAIL(cr);
                return 1;
            }
            if (chain_ends && send_task_chain(cr) != 0)
                return 1;
            if (chain_ends && i + 1 < count)
                tr_pcie_init_cmd(cr->tr);
            continue;
        }
        int result = sd_queue_task_cmd(card, 44, a44);
        if (result != 0) {
            TAV_TRACE(TAV_DBG_ERROR, "CMD44 Fail\n");
            return result;
        }
        result = sd_queue_task_cmd(card, 45, a45);
        if (result != 0) {
            TAV_TRACE(TAV_DBG_ERROR, "CMD45 Fail\n");
            return result;
        }
    }
    return 0;
}

int sd_card_queuing_transaction_multi(const LONG* dirs, card* card, const UCHAR* ids, const ULONGLONG* lbas,
                                      const USHORT* counts, UCHAR count)
{
    cr* cr = sd_cr(card);
    if (!cr->parallel_cmd13 || sd_block(card)->cq_mode != 0)
        return sd_card_comm_queuing_transaction_multi(dirs, card, ids, lbas, counts, count);
    if (common_start(cr, card) != 0)
        return 1;
    if (cr->sd_ops_prot == nullptr || cr->sd_ops_prot->card_queuing_transaction_multi == nullptr) {
        TAV_TRACE(TAV_DBG_SD, "sd_queuing: Some error occur.\n");
        CR_FAIL(cr);
        return 1;
    }
    return cr->sd_ops_prot->card_queuing_transaction_multi(dirs, card, ids, lbas, counts, count);
}

// The parallel hardware ORs each ready report into its status registers and keeps it until
// software clears it, while the tasks it names are executed and their ids reused. The bits
// read are cleared at once (write one to clear, only those bits: a report landing meanwhile
// stays), so a report is taken once; `last_status` then drops the tasks of the word just
// worked through that the hardware reported again before they were executed.
int sd_card_check_task_status_parallel(cr* cr, card* card, ULONG last_status)
{
    ULONG status = 0;
    for (int i = 0; i < 4; i++) {
        const USHORT reg = USHORT(REG_CQ_TASK_STATUS + 3 - i);
        UCHAR b = 0;
        cr_rd_reg(cr, reg, &b);
        if (b != 0)
            cr_wr_reg(cr, reg, 0xFF, b);
        status |= ULONG(b) << (8 * i);
    }
    TAV_TRACE(TAV_DBG_SD, "HW Auto Check Task Ready, task_status = 0x%x\n", status);
    TAV_TRACE(TAV_DBG_SD, "Pre task_status = 0x%x\n", last_status);
    const ULONG fresh = status & ~last_status;
    if (fresh == 0)
        return 5;
    sd_block(card)->sd_task_status = fresh;
    TAV_TRACE(TAV_DBG_SD, "Final task_status = 0x%x\n", fresh);
    return 0;
}

int sd_card_check_task_status(card* card, ULONG last_status)
{
    cr* cr = sd_cr(card);
    if (common_start(cr, card) != 0)
        return 1;
    if (!cr->adma3_active)
        return poll_plain_cmd13(cr, card);
    if (cr->parallel_cmd13 && sd_card_check_task_status_parallel(cr, card, last_status) == 0)
        return 0;
    return kc32_family(cr) ? poll_hw_cmd13(cr, card) : poll_adma3_cmd13(cr, card);
}

int sd_card_execute_task(srb* srb, card* card, UCHAR id)
{
    cr* cr = sd_cr(card);
    // A removal the interrupt reported leaves the card the flags describe gone until the
    // polling pass has released it, as for a read or write of the SRB road: a task run now
    // lands on whatever card sits in the slot, and that release powers it off without
    // flushing its cache, so an acknowledged write would be lost with it.
    if (check_card_readiness(card, CHECK_PRESENT, srb->data_dir) != 0) {
        TAV_TRACE(TAV_DBG_SD, "sd_executing: task %d refused, the card's removal is pending\n", id);
        return 1;
    }
    if (common_start(cr, card) != 0)
        return 1;
    const bool write = srb->data_dir != DATA_FROM_DEVICE;
    if (write)
        TAV_TRACE(TAV_DBG_SD, "sd_executing: Write task %d\n", id);
    else
        TAV_TRACE(TAV_DBG_SD, "sd_executing: Read task %d\n", id);
    if (prepare_task(card, srb, id, write) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "CMD Queue Execution fail\n");
        CR_FAIL(cr);
        return 1;
    }
    const int moved = tr_pcie_transfer_data(cr->tr, TR_CARD_SD, srb->request_buffer, srb->request_bufflen, 0,
                                            srb->data_dir, cr->option.sdTransferTimeout);
    if (!write && sd_chip_is(cr, ids::KC51_DEVICE_ID))
        cr_wr_reg(cr, REG_KC51_DMA_CTL, 0x08, 0x00);
    const bool kc53 = sd_chip_is(cr, ids::KC53_DEVICE_ID);
    const bool kc32_idle = sd_chip_is(cr, ids::KC32_DEVICE_ID) && !cr->parallel_cmd13 && sd_block(card)->cq_mode == 0;
    if ((kc53 || kc32_idle) && !(cr_host_read(cr, HOST_PARALLEL_CMD13) & PARALLEL_CMD13_BUSY))
        cr->parallel_cmd13 = cr->option.cq_parallel_enable;
    if (moved < 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

void sd_set_task_status_rca(cr* cr, const sd_card* sd)
{
    if ((cr->option.cq_rand_enable || cr->option.cq_seq_enable) && kc32_family(cr)) {
        sd_wr_reg(cr, 0xFEC9, 0xFF, UCHAR(sd->rca >> 16));
        sd_wr_reg(cr, 0xFECA, 0xFF, UCHAR(sd->rca >> 24));
    }
}

int sd_card_enable_cmd_queue(cr* cr, card* card, int mode)
{
    return sd_is_mmc(sd_block(card)->sd_type) ? mmc_enable_cmd_queue(cr, card, mode)
                                              : sd_enable_cmd_queue(cr, card, mode);
}

int sd_card_disable_cmd_queue(cr* cr, card* card, int after_error)
{
    return sd_is_mmc(sd_block(card)->sd_type) ? mmc_disable_cmd_queue(cr, card, after_error)
                                              : sd_disable_cmd_queue(cr, card, after_error);
}
