// The SD card's performance enhancement: what the card offers (SD status: application
// performance class, queue depth, cache), the general-information page of its extension
// registers, and the switches of its performance-enhancement function (cache on, command
// queue on or off with its mode). Identification runs the discovery; the I/O engine
// switches the queue through the card-class dispatch of sd_queue.cpp.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr ULONG EXTR_PAGE = 512;
constexpr ULONG FNO_PERFORMANCE = 2;
constexpr ULONG PERF_CACHE_ENABLE = 0x104;
constexpr ULONG PERF_QUEUE = 0x106; // bit 0 enable, bit 1 sequential mode

// SD status fields.
constexpr ULONG SD_STATUS_PERF_CLASS = 21; // bits 3:0
constexpr ULONG SD_STATUS_PERF_ENHANCE = 22; // 7:3 queue depth, 2 cache, 1 host / 0 card maintenance
constexpr UCHAR APP_PERF_CLASS_A2 = 2;

// General information.
constexpr ULONG GI_LENGTH = 2;
constexpr ULONG GI_NAME = 40;
constexpr ULONG GI_REG_SET_COUNT = 58;
constexpr ULONG GI_REG_SETS = 60;
constexpr UCHAR GI_MAX_REG_SETS = 4;
constexpr char GE_FUNCTION_NAME[] = "GAMMAEMIDMEDIA";

// The parallel CMD13 hardware of kc32 and kc53 (host register 0x24) and its task status.
constexpr ULONG HOST_PARALLEL_CMD13 = 0x24;
constexpr ULONG PARALLEL_CMD13_ON = 0x10000;
constexpr USHORT REG_CQ_TASK_STATUS = 0xFDC6; // ..0xFDC9

ULONG le32(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }

// One bit group of the performance-enhancement function, written by a mask write.
int perf_mask_write(cr* cr, card* card, ULONG addr, UCHAR mask, UCHAR value)
{
    return sd_write_extr_single(cr, card, sd_extr_arg_init_single(0, FNO_PERFORMANCE, 1, addr, mask), &value);
}

void parallel_cmd13_off(cr* cr)
{
    if (!cr->parallel_cmd13)
        return;
    tr_pcie_host_write(cr->tr, HOST_PARALLEL_CMD13, 0);
    KeMemoryBarrier();
    TAV_TRACE(TAV_DBG_SD, "Disable send CMD13 in parallel without new task\n");
}

// Common start of the queue switches: no error marks, the card's clock, no open transfer.
int begin_queue_switch(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    sd->sd_err_flag = 0;
    if (sd_switch_clock(cr, card) != 0) {
        sd->sd_err_flag |= SD_ERR_CLOCK;
        CR_FAIL(cr);
        return 1;
    }
    sd_card_cleanup(card);
    return 0;
}

// A task whose transfer failed may still be moving data (a read's remaining blocks, a
// write waiting for more): the card takes no other command until it is stopped, as the
// eMMC variant does with CMD12 after an error. `rsp` is the card's CMD13 answer.
void stop_open_task_transfer(card* card, const UCHAR* rsp)
{
    const UCHAR state = rsp[SD_R1_STATE_BYTE] & SD_R1_STATE_MASK;
    if (state != SD_R1_STATE_DATA && state != SD_R1_STATE_RCV)
        return;
    TAV_TRACE(TAV_DBG_SD, "Task transfer still open (state %d), stop it\n", state >> 1);
    if (sd_stop_transmission(card) != 0)
        sd_block(card)->sd_err_flag |= SD_ERR_STOP;
}

} // namespace

int sd_init_get_performance_enhance_fun(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    UCHAR status[64] = {};
    if (sd_read_sd_status(cr, card, status) != 0)
        return 1;
    const UCHAR perf_class = status[SD_STATUS_PERF_CLASS] & 0x0F;
    const UCHAR enhance = status[SD_STATUS_PERF_ENHANCE];
    TAV_TRACE(TAV_DBG_SD, "app_perf_class = 0x%02x\n", perf_class);
    sd->cq_support = (enhance & 0xF8) ? 1 : 0;
    sd->cq_depth = UCHAR(enhance >> 3);
    sd->cq_mode = ULONG(-1);
    sd->cache_support = (enhance >> 2) & 1;
    TAV_TRACE(TAV_DBG_SD, "cq_support = 0x%02x\n", sd->cq_support);
    TAV_TRACE(TAV_DBG_SD, "cq_depth = 0x%02x\n", sd->cq_depth);
    TAV_TRACE(TAV_DBG_SD, "cache_support = 0x%02x\n", sd->cache_support);
    TAV_TRACE(TAV_DBG_SD, "host_initiated_maintenance = 0x%02x\n", (enhance >> 1) & 1);
    TAV_TRACE(TAV_DBG_SD, "card_initiated_maintenance = 0x%02x\n", enhance & 1);
    const UCHAR* cid = sd->raw_cid;
    const bool banned = cr->option.cq_ban_card_enable && cid[0] == 0x03 && cid[1] == 0x53 && cid[2] == 0x44 &&
                        cid[3] == 0x53;
    if (perf_class != APP_PERF_CLASS_A2 || banned) {
        sd->cq_support = 0;
        sd->cq_depth = 0;
        sd->cache_support = 0;
        if (banned && perf_class == APP_PERF_CLASS_A2)
            TAV_TRACE(TAV_DBG_SD, "Not support cq for Sandisk card.\n");
        else
            TAV_TRACE(TAV_DBG_SD, "Not support cq for this card.\n");
    }
    return 0;
}

// A cache that does not come on leaves the card without it; the card is used all the same.
int sd_enable_cache(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    if (!sd->cache_support || !cr->option.cq_cache_enable)
        return 0;
    if (perf_mask_write(cr, card, PERF_CACHE_ENABLE, 0x01, 0x01) != 0) {
        sd->cache_support = 0;
        TAV_TRACE(TAV_DBG_SD, "Enable SD6.0 Cache Fail\n");
    } else {
        sd->cache_on = 1;
        TAV_TRACE(TAV_DBG_SD, "Enable SD6.0 Cache Success\n");
    }
    return 0;
}

int sd_init_extr_param(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    PUCHAR page = static_cast<PUCHAR>(tav_alloc_buffer(EXTR_PAGE));
    if (page == nullptr)
        return -12;
    RtlZeroMemory(page, EXTR_PAGE);
    if (sd_read_extr_single(cr, card, sd_extr_arg_init_single(0, 0, 0, 0, EXTR_PAGE), page) != 0) {
        tav_free_pool(page);
        CR_FAIL(cr);
        return 1;
    }
    UCHAR sets = page[GI_REG_SET_COUNT];
    if (sets > GI_MAX_REG_SETS) {
        TAV_TRACE(TAV_DBG_SD, "error: reg_set_num 0x%02x to large\n", sets);
        sets = GI_MAX_REG_SETS;
    }
    for (UCHAR i = 0; i < sets; i++)
        TAV_TRACE(TAV_DBG_SD, "extr.reg_set[%d]=%#x\n", i, le32(page + GI_REG_SETS + 4 * i));
    const ULONG length = ULONG(page[GI_LENGTH]) | ULONG(page[GI_LENGTH + 1]) << 8;
    for (ULONG at = 0; at < length && at < EXTR_PAGE; at += 4)
        TAV_TRACE(TAV_DBG_SD, "%02x %02x %02x %02x\n", page[at], page[at + 1], page[at + 2], page[at + 3]);
    if (length > EXTR_PAGE)
        TAV_TRACE(TAV_DBG_SD, "exceed max size %d\n", EXTR_PAGE);
    if (RtlCompareMemory(page + GI_NAME, GE_FUNCTION_NAME, sizeof(GE_FUNCTION_NAME)) == sizeof(GE_FUNCTION_NAME)) {
        const ULONG word = le32(page + GI_REG_SETS);
        TAV_TRACE(TAV_DBG_SD, "extr.reg_set[0]=%#x\n", word);
        sd->ge_func_no = (word >> 18) & 0xF;
        sd->ge_present = 1;
        sd->ge_func_addr = word & 0x1FFFF;
        TAV_TRACE(TAV_DBG_SD, "Gamma/EMID card found, fno: %d, start addr: 0x%04x\n", sd->ge_func_no,
                  sd->ge_func_addr);
    }
    tav_free_pool(page);
    return 0;
}

int sd_enable_cmd_queue(cr* cr, card* card, int mode)
{
    if (begin_queue_switch(cr, card) != 0)
        return 1;
    sd_card* sd = sd_block(card);
    parallel_cmd13_off(cr);
    if (sd->cq_support && perf_mask_write(cr, card, PERF_QUEUE, 0x03, UCHAR(mode * 2 + 1)) == 0) {
        sd->cq_mode = ULONG(mode);
        TAV_TRACE(TAV_DBG_SD, "Enable SD6.0 CMD Queue Success, mode=%d\n", mode);
        if (cr->parallel_cmd13 && mode == 0) {
            for (int i = 3; i >= 0; i--)
                cr_wr_reg(cr, USHORT(REG_CQ_TASK_STATUS + i), 0xFF, 0xFF);
            tr_pcie_host_write(cr->tr, HOST_PARALLEL_CMD13, PARALLEL_CMD13_ON);
            KeMemoryBarrier();
            TAV_TRACE(TAV_DBG_SD, "Enable send CMD13 in parallel without new task\n");
        }
        return 0;
    }
    TAV_TRACE(TAV_DBG_ERROR, "Enable SD6.0 CMD Queue Fail\n");
    CR_FAIL(cr);
    return 1;
}

int sd_disable_cmd_queue(cr* cr, card* card, int after_error)
{
    sd_card* sd = sd_block(card);
    sd->sd_err_flag = 0;
    parallel_cmd13_off(cr);
    if (after_error) {
        const UCHAR stat1 = sd_queue_error_status(cr);
        UCHAR rsp[5] = {};
        if (sd_cmd13_rsp(card, rsp) != 0)
            sd->sd_err_flag |= SD_ERR_NO_RSP;
        else
            stop_open_task_transfer(card, rsp);
        if (stat1 & 0xE0) {
            TAV_TRACE(TAV_DBG_SD, "SD CRC error, tune clock!\n");
            sd->sd_err_flag |= SD_ERR_CRC;
        }
        if (!sd_card_present(cr)) {
            TAV_TRACE(TAV_DBG_SD, "No card exist, don't need to disable cmd queue\n");
            CR_FAIL(cr);
            return 1;
        }
    }
    if (perf_mask_write(cr, card, PERF_QUEUE, 0x03, 0) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "Disable SD6.0 CMD Queue Fail\n");
        CR_FAIL(cr);
        return 1;
    }
    sd->cq_mode = ULONG(-1);
    TAV_TRACE(TAV_DBG_SD, "Disable SD6.0 CMD Queue Success\n");
    return 0;
}
