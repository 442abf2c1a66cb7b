// The SD card's extension registers, as far as the card's release needs them: one page
// read (CMD48) or written (CMD49) at a time, the flush of the card's cache through the
// performance-enhancement function, and the power-off notification through the power
// management function.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr ULONG EXTR_PAGE = 512;
constexpr ULONG EXTR_TIMEOUT_MS = 1000;
constexpr ULONG EXTR_MULTI_TIMEOUT_MS = 10000;
constexpr ULONG EXTR_LARGE_UNITS = 1u << 26; // multi-block argument: 32 KiB units
constexpr ULONG EXTR_LARGE_UNIT = 32768;

// Functions and registers the driver uses.
constexpr ULONG FNO_POWER_MANAGEMENT = 1;
constexpr ULONG FNO_PERFORMANCE = 2;
constexpr ULONG PERF_CACHE_FLUSH = 0x105; // bit 0: flush; the card clears it when done
constexpr UCHAR PM_STATUS = 1;            // bit 4 notification supported, bit 0 ready for power-off
constexpr UCHAR PM_STATUS_SUPPORTED = 0x10;
constexpr UCHAR PM_STATUS_READY = 0x01;
constexpr UCHAR PM_SETTING = 2; // 1: power-off notification

constexpr int FLUSH_POLLS = 8;
constexpr int NOTIFY_POLLS = 5;
constexpr ULONG POLL_GAP_MS = 200;

// The bytes a single-page argument moves: one for a mask write, else LEN + 1.
ULONG extr_single_length(ULONG arg)
{
    if (arg & (1u << 26))
        return 1;
    if (arg & (1u << 31))
        return arg & 0xFF;
    return (arg & 0x1FF) + 1;
}

// A page command must not meet an ADMA3 chain that still runs (a queued transfer, or the
// chain the SD cache flush, the queue switch or the power-off notification follows): its
// end is waited for, and kc51 stops its command and data engines.
void end_adma3_chain(cr* cr)
{
    if (!cr->adma3_active)
        return;
    cr_wait_sd_transfer_end(cr);
    cr_kc51_stop_adma3_engines(cr);
}

// CMD48 (read, 0x70) or CMD49 (write, 0x71) of one 512-byte page through `page`.
int extr_single(card* card, ULONG arg, PUCHAR page, bool write)
{
    sd_command request = {};
    request.cmd_idx = write ? 0x71 : 0x70;
    request.arg = arg;
    request.flags = SD_CMD_DATA;
    request.retries = SD_RETRIES;
    request.timeout_ms = EXTR_TIMEOUT_MS;
    request.rsp_type = SD_RSP_R1;
    request.byte_cnt = EXTR_PAGE;
    request.blk_cnt = 1;
    request.bus_width = 1;
    request.trans_mode = write ? SD_MODE_WRITE : SD_MODE_READ;
    request.data_dir = write ? 0 : 1;
    request.buf = page;
    request.buf_len = EXTR_PAGE;
    cr* cr = sd_cr(card);
    end_adma3_chain(cr);
    const int result = sd_send_cmd(cr, card, &request);
    if (result != 0)
        sd_clear_error(cr);
    return result;
}

// Before a function's registers are touched: any open transfer ended, the card still in
// the slot and not on its way out (`absent` traced otherwise), and a page buffer. 0 with
// *page to free, 1, or -12.
int begin_function_access(cr* cr, card* card, PCSTR absent, PUCHAR* page)
{
    sd_card_cleanup(card);
    if (!sd_card_present(cr) || (cr->release_map & (1u << card->class_id))) {
        TAV_TRACE(TAV_DBG_SD, "%s", absent);
        CR_FAIL(cr);
        return 1;
    }
    *page = static_cast<PUCHAR>(tav_alloc_buffer(EXTR_PAGE));
    if (*page == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "Can't alloc Mem\n");
        return -12;
    }
    return 0;
}

} // namespace

ULONG sd_extr_arg_init_single(ULONG mio, ULONG fno, ULONG mw, ULONG addr, ULONG len)
{
    ULONG arg = (mio & 1) << 31 | (mw & 1) << 26 | (addr & 0x1FFFF) << 9;
    arg |= mio ? (fno & 0x7) << 28 : (fno & 0xF) << 27;
    arg |= mw ? (len & 0xFF) : ((len - 1) & 0x1FF);
    TAV_TRACE(TAV_DBG_SD, "EXT single arg: 0x%08x, len=%d\n", arg, len);
    return arg;
}

ULONG sd_extr_arg_init_multi(ULONG mio, ULONG fno, ULONG unit, ULONG addr, ULONG units)
{
    ULONG arg = (mio & 1) << 31 | (unit & 1) << 26 | (addr & 0x1FFFF) << 9 | ((units - 1) & 0x1FF);
    arg |= mio ? (fno & 0x7) << 28 : (fno & 0xF) << 27;
    return arg;
}

int sd_legacy_rw_extr_multi(cr* cr, card* card, ULONG arg, PVOID bounce, bool write)
{
    const ULONG bytes = ((arg & 0x1FF) + 1) * ((arg & EXTR_LARGE_UNITS) ? EXTR_LARGE_UNIT : EXTR_PAGE);
    TAV_TRACE(TAV_DBG_SD, "SD/MMC CMD %d\n", write ? 59 : 58);
    if (write) {
        // The command goes first on its own, once the card is ready for data (it may still
        // be programming the page the previous command wrote); then only its data.
        if (sd_wait_data_buf_ready(cr, card) != 0) {
            sd_block(card)->sd_err_flag |= SD_ERR_TIMEOUT;
            return 1;
        }
        sd_command request = {};
        request.cmd_idx = 59;
        request.arg = arg;
        request.rsp_type = SD_RSP_R1;
        request.rsp_len = 6;
        request.retries = SD_RETRIES;
        request.timeout_ms = SD_CMD_TIMEOUT_MS;
        const int sent = sd_send_cmd(cr, card, &request);
        if (sent != 0)
            return sent;
    }
    const sd_card* sd = sd_block(card);
    const sd_dma_read read = {58, arg, UCHAR(sd_is_uhs1(sd->sd_type) ? 0x01 : 0x21)};
    if (sd_dma_blocks(cr, card, bounce, bytes, write, &read, EXTR_MULTI_TIMEOUT_MS) != 0) {
        sd_clear_error(cr);
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int sd_read_extr_single(cr*, card* card, ULONG arg, PUCHAR out)
{
    PUCHAR page = static_cast<PUCHAR>(tav_alloc_buffer(EXTR_PAGE));
    if (page == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "Can't alloc Mem\n");
        return -12;
    }
    RtlZeroMemory(page, EXTR_PAGE);
    const int result = extr_single(card, arg, page, false);
    if (result == 0) {
        const ULONG length = extr_single_length(arg);
        TAV_TRACE(TAV_DBG_SD, "len=%#x\n", length);
        RtlCopyMemory(out, page, length);
    }
    tav_free_pool(page);
    return result;
}

int sd_write_extr_single(cr*, card* card, ULONG arg, const UCHAR* data)
{
    PUCHAR page = static_cast<PUCHAR>(tav_alloc_buffer(EXTR_PAGE));
    if (page == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "Can't alloc Mem\n");
        return -12;
    }
    RtlZeroMemory(page, EXTR_PAGE);
    RtlCopyMemory(page, data, extr_single_length(arg));
    const int result = extr_single(card, arg, page, true);
    tav_free_pool(page);
    return result;
}

int sd_flush_cache(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    sd->sd_err_flag = 0;
    if (sd_switch_clock(cr, card) != 0) {
        sd->sd_err_flag |= SD_ERR_CLOCK;
        CR_FAIL(cr);
        return 1;
    }
    PUCHAR page = nullptr;
    const int ready = begin_function_access(cr, card, "No card exist, don't need to flush cache.\n", &page);
    if (ready != 0)
        return ready;
    int result = 1;
    const UCHAR flush = 0x01;
    if (sd_write_extr_single(cr, card, sd_extr_arg_init_single(0, FNO_PERFORMANCE, 1, PERF_CACHE_FLUSH, flush), &flush) !=
        0) {
        TAV_TRACE(TAV_DBG_SD, "Write extra registers fail\n");
    } else {
        TAV_TRACE(TAV_DBG_SD, "Start cache flush\n");
        const ULONG read_page = sd_extr_arg_init_single(0, FNO_PERFORMANCE, 0, 0, EXTR_PAGE);
        for (int i = 0; i < FLUSH_POLLS; i++) {
            if (sd_read_extr_single(cr, card, read_page, page) != 0) {
                TAV_TRACE(TAV_DBG_SD, "Check cache flush completed fail\n");
                break;
            }
            if (page[PERF_CACHE_FLUSH] == 0) {
                TAV_TRACE(TAV_DBG_SD, "The end of cache flush.\n");
                result = 0;
                break;
            }
            if (i + 1 == FLUSH_POLLS)
                TAV_TRACE(TAV_DBG_SD, "Flush Cache Timeout\n");
            else
                tav_delay_ms(POLL_GAP_MS);
        }
    }
    tav_free_pool(page);
    if (result != 0)
        CR_FAIL(cr);
    return result;
}

int sd_card_notify_power_off(cr* cr, card* card)
{
    const ULONG arg = sd_extr_arg_init_single(0, FNO_POWER_MANAGEMENT, 0, 0, EXTR_PAGE);
    PUCHAR page = nullptr;
    const int ready = begin_function_access(cr, card, "No card exist, don't need to notify power off.\n", &page);
    if (ready != 0)
        return ready;
    int result = 1;
    if (sd_read_extr_single(cr, card, arg, page) != 0) {
        TAV_TRACE(TAV_DBG_SD, "Read extra registers fail\n");
    } else if (!(page[PM_STATUS] & PM_STATUS_SUPPORTED)) {
        TAV_TRACE(TAV_DBG_ERROR, "Unsupport Power Off Notification\n");
    } else {
        page[PM_SETTING] = 1;
        if (sd_write_extr_single(cr, card, arg, page) != 0) {
            TAV_TRACE(TAV_DBG_SD, "Write extra registers fail\n");
        } else {
            TAV_TRACE(TAV_DBG_SD, "Notify card power off request\n");
            for (int i = 0; i < NOTIFY_POLLS && result != 0; i++) {
                if (sd_read_extr_single(cr, card, arg, page) != 0) {
                    TAV_TRACE(TAV_DBG_SD, "Check power status of card fail\n");
                    break;
                }
                if (page[PM_STATUS] & PM_STATUS_READY) {
                    TAV_TRACE(TAV_DBG_SD, "Card is ready for being power off\n");
                    result = 0;
                } else {
                    tav_delay_ms(POLL_GAP_MS);
                }
            }
            if (result != 0)
                TAV_TRACE(TAV_DBG_ERROR, "Unsupport Power Off Notification\n");
        }
    }
    tav_free_pool(page);
    if (result != 0)
        CR_FAIL(cr);
    return result;
}
