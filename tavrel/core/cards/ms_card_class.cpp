// The "ms" card class: its operations, the class reset and release, the cleanup that
// ends an open PRO command, the format step of the polling thread and the slot power-off.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "core/failure_ring.h"
#include "core/scsi.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "ms_legacy.h"

namespace {

// Bit of the card's fall-back word (the reset-flag word) set when an over-current was
// seen while the slot was powered for a reset; the debounce of the next insertion clears
// the word, so a new card is tried again.
constexpr ULONG MS_RESET_FLAG_OCP = 0x10;

#define MS_SLOT(slot) (cr->ms_ops_prot != nullptr && cr->ms_ops_prot->slot != nullptr)

int detect(cr* cr)
{
    return cr->ops != nullptr && cr->ops->detect_card != nullptr ? cr->ops->detect_card(cr, CARD_CLASS_MS)
                                                                 : cr_common_detect_card(cr, CARD_CLASS_MS);
}

int ms_comm_reset(cr* cr, card* card)
{
    tav_trace(TAV_DBG_MS, "<--\n");
    ms_card* ms = ms_block(card);
    ms_free_l2p_tbl(cr, card); // a legacy card's tables from an earlier reset
    RtlZeroMemory(ms, sizeof(*ms));
    if (card->fallback_flags & MS_RESET_FLAG_OCP)
        return CR_NOT_IMPLEMENTED;
    const int init = MS_SLOT(prepare_init) ? cr->ms_ops_prot->prepare_init(cr, card) : 0;
    if (init != 0)
        return 1;
    if (!MS_SLOT(prepare_init) && (cr_enable_card_clk(cr, CARD_CLASS_MS) != 0 || cr_select_card(cr, card) != 0)) {
        CR_FAIL(cr);
        return 1;
    }
    ms->ms_type = 0;
    if (ms_reset_mspro(cr, card) != 0 && (!ms->legacy_allowed || ms_comm_reset_ms(cr, card) != 0)) {
        tav_trace(TAV_DBG_MS, "Memory Stick reset failed (legacy allowed: %d)\n", ms->legacy_allowed);
        CR_FAIL(cr);
        return 1;
    }
    if (ms_set_init_para(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    // A legacy card: the last segment's table at once. One that runs out of unused
    // blocks leaves the card write protected, and it stays readable.
    if ((ms->ms_type & MS_TYPE_PRO_MASK) != MS_TYPE_PRO) {
        const int built = ms_comm_build_l2p_tbl(cr, card, ms->block_cnt / MS_SEGMENT_BLOCKS - 1);
        if (built != 0 && built != MS_BUILD_NO_FREE) {
            CR_FAIL(cr);
            return 1;
        }
    }
    tav_trace(TAV_DBG_MS, "ms_card->ms_type = 0x%x\n", ms->ms_type);
    return 0;
}

} // namespace

ms_card* ms_block(card* card) { return static_cast<ms_card*>(card->extra); }
cr* ms_cr(card* card) { return card->cm->cr; }

const UCHAR* ms_card_identity(const card* card)
{
    if (card->class_id != CARD_CLASS_MS || card->extra == nullptr)
        return nullptr;
    return static_cast<const ms_card*>(card->extra)->id_info;
}

bool ms_format_in_progress(const card* card)
{
    return card != nullptr && card->class_id == CARD_CLASS_MS && card->extra != nullptr &&
           static_cast<const ms_card*>(card->extra)->format_state == MS_FORMAT_RUNNING;
}

int ms_reset(cr* cr, card* card)
{
    if (!(cr->option.card_spt_map & (1u << CARD_CLASS_MS)))
        return CR_NOT_IMPLEMENTED;
    if (detect(cr) != 0) {
        tav_trace(TAV_DBG_MS, "MS card not exist\n");
        ms_block(card)->err_code = MS_ERR_NO_CARD;
        CR_FAIL(cr);
        return 1;
    }
    return MS_SLOT(reset) ? cr->ms_ops_prot->reset(cr, card) : ms_comm_reset(cr, card);
}

int ms_card_reset(card* card) { return ms_reset(ms_cr(card), card); }

int ms_card_disable(card* card)
{
    cr* cr = ms_cr(card);
    return MS_SLOT(disable) ? cr->ms_ops_prot->disable(cr, card) : CR_NOT_IMPLEMENTED;
}

int ms_card_rw(srb* srb, card* card)
{
    cr* cr = ms_cr(card);
    ULONGLONG lba = 0;
    ULONG count = 0;
    if (scsi_get_lba_and_len(srb, &lba, &count) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    // A request past the card's end is refused before any arithmetic on it, and the
    // buffer must hold exactly the sectors moved (at most 16 bits of them).
    if (count == 0 || count > 0xFFFF || lba >= card->capacity || count > card->capacity - lba ||
        ULONGLONG(srb->request_bufflen) != ULONGLONG(count) * 512) {
        tav_trace(TAV_DBG_ERROR, "ms_rw: sectors 0x%I64x+%u beyond the card\n", lba, count);
        CR_FAIL(cr);
        return 1;
    }
    if (MS_SLOT(rw))
        return cr->ms_ops_prot->rw(cr, card, srb, ULONG(lba), USHORT(count));
    if ((ms_block(card)->ms_type & MS_TYPE_PRO_MASK) != MS_TYPE_PRO)
        return ms_ms_rw_multi_sector(srb, cr, card, ULONG(lba), USHORT(count));
    return ms_mspro_rw_multi_sector(srb, cr, card, ULONG(lba), USHORT(count));
}

int ms_cleanup_work(cr* cr, card* card)
{
    return MS_SLOT(cleanup_work) ? cr->ms_ops_prot->cleanup_work(cr, card) : ms_comm_cleanup_work(cr, card);
}

int ms_card_cleanup(card* card) { return ms_cleanup_work(ms_cr(card), card); }

int ms_card_release(card* card)
{
    cr* cr = ms_cr(card);
    return MS_SLOT(release) ? cr->ms_ops_prot->release(cr, card) : ms_comm_release(cr, card);
}

void ms_card_free_memory(card* card) { ms_free_l2p_tbl(ms_cr(card), card); }

int ms_comm_release(cr* cr, card* card)
{
    tav_trace(TAV_DBG_MS, "%s\n", __func__);
    ms_card* ms = ms_block(card);
    ms->format_running = 0;
    ms->format_state = MS_FORMAT_IDLE;
    card_clear_flag(card, CARD_READY | CARD_OVER_CURRENT | CARD_WP);
    ms_free_l2p_tbl(cr, card);
    RtlZeroMemory(ms->sys_info, sizeof(ms->sys_info));
    RtlZeroMemory(ms->id_info, sizeof(ms->id_info));
    RtlZeroMemory(ms->model_name, sizeof(ms->model_name));
    if (ms_power_off_card3v3(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int ms_comm_cleanup_work(cr* cr, card* card)
{
    ms_card* ms = ms_block(card);
    if ((ms->ms_type & MS_TYPE_PRO_MASK) != MS_TYPE_PRO)
        return 0;
    if (ms->seq_state != MS_SEQ_NONE) {
        tav_trace(TAV_DBG_MS, "MS Pro: stop transmission\n");
        if (ms_switch_clock(cr, card) == 0) {
            ms->seq_total = 0;
            ms->seq_state = MS_SEQ_NONE;
            ms_set_cmd(cr, card, MS_CMD_STOP, MS_WAIT_INT);
            cr_flush_rb(cr);
        }
    }
    if (ms->ms_type & MS_TYPE_8BIT_CAP)
        ms_set_cfg_bits(cr, MS_CFG_2K, 0);
    return 0;
}

// The format's progress is read until the card says the format ended, with or without
// an error, or 0xFFFF reads have passed. The step holds the polling thread and the I/O
// token, and one read may wait 5 s for the card: a card that keeps asking for progress
// reads while its progress stands still would keep both for days. A format whose progress
// has not moved for FORMAT_STALL_MS is therefore given up as failed.
void ms_poll_format_progress(cr* cr, card* card)
{
    constexpr ULONGLONG FORMAT_STALL_MS = 60000;
    if (MS_SLOT(poll_format_progress)) {
        cr->ms_ops_prot->poll_format_progress(cr, card);
        return;
    }
    ms_card* ms = ms_block(card);
    if (!ms->format_running || cr->tavx_stat == TAVX_STAT_SS)
        return;
    USHORT seen = ms->progress;
    ULONGLONG moved_at = cr_now_ms();
    for (ULONG i = 0; i < 0xFFFF && ms->format_running && ms->format_state == MS_FORMAT_RUNNING; i++) {
        mspro_read_format_progress(cr, card, 32);
        if (ms->progress != seen) {
            seen = ms->progress;
            moved_at = cr_now_ms();
        } else if (ms->format_state == MS_FORMAT_RUNNING && cr_now_ms() - moved_at >= FORMAT_STALL_MS) {
            tav_trace(TAV_DBG_MS, "format progress stands at %d: format given up\n", seen);
            ms->format_state = MS_FORMAT_FAILED;
            ms->format_running = 0;
            CR_FAIL(cr);
        }
    }
}

int ms_power_off_card3v3(cr* cr, card* card)
{
    (void)card;
    if (cr_disable_slot_clk(cr, CARD_CLASS_MS) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    if (cr->asic_code == 0) {
        cr_wr_reg(cr, MS_REG_FPGA_PULL, 0x30, 0x10);
    } else {
        const int pulls = MS_SLOT(pull_ctrl_disable) ? cr->ms_ops_prot->pull_ctrl_disable(cr)
                                                     : (cr_wr_reg(cr, MS_REG_PULL_A, 0xFF, 0x55),
                                                        cr_wr_reg(cr, MS_REG_PULL_B, 0xFF, 0x15), 0);
        if (pulls != 0) {
            CR_FAIL(cr);
            return 1;
        }
    }
    cr_wr_reg(cr, REG_CARD_OE, MS_OE, 0);
    cr_poweroff_slot(cr, CARD_CLASS_MS);
    return 0;
}

int ms_comm_pull_ctl_enable(cr* cr)
{
    tr_pcie_init_cmd(cr->tr);
    tr_pcie_add_cmd(cr->tr, HOST_CMD_WRITE, MS_REG_PULL_A, 0xFF, 0x55);
    tr_pcie_add_cmd(cr->tr, HOST_CMD_WRITE, MS_REG_PULL_B, 0xFF, 0x15);
    if (tr_pcie_send_cmd(cr->tr, TR_CARD_MS, MS_PULL_TIMEOUT) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

ULONG ms_multi_sector_timeout(const option& o) { return o.timeout_more[2] != 0 ? o.timeout_more[2] : 15000; }
