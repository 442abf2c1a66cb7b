// Reading and writing a Memory Stick PRO-family card: one EX_SET_CMD opens a run of
// sectors, the data follow by DMA, and a command opened for more than the request stays
// open for the next request that continues the stream.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "core/failure_ring.h"
#include "core/scsi.h"
#include "frame/trace.h"
#include "ms_protocol.h"

namespace {

constexpr ULONG MAX_OPEN_SECTORS = 0xFE00;
constexpr USHORT OPEN_MIN_SECTORS = 32;

struct rw_choice {
    UCHAR command;
    UCHAR tpc;
    UCHAR mode;
};

rw_choice choose(bool read, bool mode_2k)
{
    if (mode_2k)
        return read ? rw_choice{MS_CMD_READ_2K, MS_TPC_READ_2K, MS_MODE_READ_MULTI}
                    : rw_choice{MS_CMD_WRITE_2K, MS_TPC_WRITE_2K, MS_MODE_WRITE_MULTI};
    return read ? rw_choice{MS_CMD_READ, MS_TPC_READ_LONG_DATA, MS_MODE_READ_MULTI}
                : rw_choice{MS_CMD_WRITE, MS_TPC_WRITE_LONG_DATA, MS_MODE_WRITE_MULTI};
}

// The open command serves this request only when it continues it exactly.
bool continues(const ms_card* ms, ULONG dir, ULONG sector, USHORT count, bool mode_2k, UCHAR r)
{
    return ms->seq_dir == dir && ms->seq_lba + ms->seq_cnt == sector &&
           ms->seq_state == (mode_2k ? MS_SEQ_OPEN_2K : MS_SEQ_OPEN) && (r & MS_RES_BREQ) &&
           ULONG(count) + ms->seq_total <= MAX_OPEN_SECTORS;
}

int detect(cr* cr)
{
    return cr->ops != nullptr && cr->ops->detect_card != nullptr ? cr->ops->detect_card(cr, CARD_CLASS_MS)
                                                                 : cr_common_detect_card(cr, CARD_CLASS_MS);
}

} // namespace

// The caller has refused a request past the card's end, so capacity - sector cannot wrap.
int ms_mspro_rw_multi_sector(srb* srb, cr* cr, card* card, ULONG sector, USHORT count)
{
    ms_card* ms = ms_block(card);
    ms->err_code = 0;
    const bool read = srb->data_dir == DATA_FROM_DEVICE;
    const bool mode_2k = (ms->ms_type & MS_TYPE_8BIT_CAP) && sector % 4 == 0 && count % 4 == 0;
    const rw_choice how = choose(read, mode_2k);
    if (ms_switch_clock(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    UCHAR r = 0;
    if (ms_get_trans_cfg(cr, &r) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    if (ms->seq_state != MS_SEQ_NONE && !continues(ms, ULONG(srb->data_dir), sector, count, mode_2k, r)) {
        ms->seq_total = 0;
        ms->seq_state = MS_SEQ_NONE;
        if (r & MS_RES_BREQ) {
            if (ms_set_cmd(cr, card, MS_CMD_STOP, MS_WAIT_INT) != 0) {
                CR_FAIL(cr);
                return 1;
            }
            cr_flush_rb(cr);
        }
    }
    if (ms->seq_state == MS_SEQ_NONE) {
        ms->seq_total = 0;
        USHORT cmd_count = count;
        if (count >= OPEN_MIN_SECTORS) {
            const ULONGLONG left = card->capacity - sector;
            cmd_count = USHORT(left < MAX_OPEN_SECTORS ? left : MAX_OPEN_SECTORS);
            if (cmd_count > count)
                ms->seq_state = mode_2k ? MS_SEQ_OPEN_2K : MS_SEQ_OPEN;
        }
        if (ms_mspro_set_rw_cmd(cr, card, sector, cmd_count, how.command) != 0) {
            ms->seq_state = MS_SEQ_NONE;
            CR_FAIL(cr);
            return 1;
        }
        // The command went out with wait-INT, so the result register holds the card's
        // answer: a card that refused it (CMDNK) or failed it (ERR) opened nothing, and
        // pages moved now would be no data of the card. The request is tried again.
        if (ms_get_trans_cfg(cr, &r) != 0 || (r & (MS_RES_CMDNK | MS_RES_ERR))) {
            ms->seq_state = MS_SEQ_NONE;
            ms->err_code = MS_ERR_CMDNK;
            card->rw_retry = 1;
            CR_FAIL(cr);
            return 1;
        }
    }
    const int moved = ms_transfer_data(cr, card, how.mode, how.tpc, count, MS_WAIT_INT, mode_2k, 0,
                                       srb->request_buffer, srb->request_bufflen);
    if (moved == 0) {
        if (ms->seq_state != MS_SEQ_NONE) {
            ms->seq_lba = sector;
            ms->seq_cnt = count;
            ms->seq_dir = ULONG(srb->data_dir);
            ms->seq_total += count;
        }
        return 0;
    }
    ms->seq_state = MS_SEQ_NONE;
    ms_get_trans_cfg(cr, &r);
    ms_clear_error(cr);
    if (detect(cr) != 0) {
        card->rw_retry = 0;
        tav_trace(TAV_DBG_MS, "No card exist,exit mspro_rw_multi_sector\n");
        CR_FAIL(cr);
        return 1;
    }
    if (r & MS_RES_BREQ)
        ms_set_cmd(cr, card, MS_CMD_STOP, MS_WAIT_INT);
    if (r & (MS_RES_CRC | MS_RES_TIMEOUT)) {
        tav_trace(TAV_DBG_MS, "MSPro CRC error, tune clock!\n");
        card->rw_retry = 1;
        ms_auto_tune_clock(cr, card);
    }
    CR_FAIL(cr);
    return moved;
}
