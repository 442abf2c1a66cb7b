// Register batches: the chip fetches the command words from the host command buffer,
// runs them and raises its transfer-done (or batch-failed) interrupt, whose DPC sets
// TransferDoneEvent. One batch or transfer is outstanding at a time; callers hold the
// I/O token or run in the core's serialised paths.
#include "tr_pcie.h"

#include "cr.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

fdx* batch_fdx(transport* tr)
{
    if (tr == nullptr || tr->cr == nullptr || tr->extra == nullptr)
        return nullptr;
    return tr_pcie(tr)->fdx;
}

// Clears the transfer record for a batch; the request's MDL is kept aside for the DPC
// not to see it, and returned by the caller.
void begin_batch(tr_pcie_xfer* x)
{
    x->TransferState = TRANS_NOT_READY;
    x->TransDone = 0;
    x->DmaUsesSgList = 0;
    x->RegBase = nullptr;
    x->DmaDone = 0;
    x->DmaChunkLength = 0;
    x->DmaRemaining = 0;
}

// Waits for the batch's end. Waiting needs a level below DISPATCH_LEVEL; the caller's
// level is kept (lowering it below the level the caller entered at is not allowed).
int wait_batch(transport* tr, fdx* fdx, int card_type, ULONG timeout_ms, bool hw_cmd13 = false)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(timeout_ms) * 10000;
    NTSTATUS status = tav_wait_for_single_object(fdx, &x->TransferDoneEvent, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_TIMEOUT) {
        timeout.QuadPart = 0; // a signal that raced the time-out still counts
        status = KeWaitForSingleObject(&x->TransferDoneEvent, Executive, KernelMode, FALSE, &timeout);
    }
    int result = 0;
    if (status == STATUS_TIMEOUT) {
        const ULONG* words = reinterpret_cast<const ULONG*>(tr_pcie(tr)->cmd_buf);
        if (hw_cmd13)
            tav_trace(TAV_DBG_ERROR, "<<< HW send command 13 timeout(%i),\n", timeout_ms);
        else
            tav_trace(TAV_DBG_ERROR, "<<< send cmd(0x%x,0x%x) timeout(%i),\n", words != nullptr ? words[0] : 0,
                      words != nullptr ? words[1] : 0, timeout_ms);
        result = TR_TIMEOUT;
    } else {
        tav_trace(TAV_DBG_TRANSPORT, "<<< wait for EveTransferDone successfully\n");
        if (x->TransferState == TRANS_RESULT_OK) {
            result = 0;
        } else if (x->TransferState == TRANS_RESULT_FAIL) {
            tav_trace(TAV_DBG_ERROR, "TransferState TRANS_RESULT_FAIL\n");
            result = TR_FAILED;
        } else {
            tav_trace(TAV_DBG_ERROR, "TransferState %i,time out is %i'ms\n", x->TransferState, timeout_ms);
            result = TR_TIMEOUT;
        }
    }
    if (result != 0)
        tr_pcie_stop(tr, card_type);
    return result;
}

bool can_wait(fdx* fdx, PCSTR name)
{
    if (fdx == nullptr) {
        tav_trace(TAV_DBG_ERROR, "%s Invalid parameter \n", name);
        return false;
    }
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        tav_trace(TAV_DBG_ERROR, "%s called at %s, cannot wait\n", name, tav_irql_name(KeGetCurrentIrql()));
        return false;
    }
    return true;
}

ULONG batch_start_word(transport* tr)
{
    return HOST_CMD_START | ((tr_pcie(tr)->cmd_count * 4) & HOST_DATA_LEN_MASK);
}

// What starts the unit a waited batch runs: the queued command words, one hardware CMD13
// of the SD command queue, or the ADMA3 chain in the descriptor area.
enum class batch_kind { words, cmd13, adma3 };

void start_unit(transport* tr, tr_pcie_xfer* x, batch_kind kind)
{
    tr_pcie_extra* e = tr_pcie(tr);
    switch (kind) {
    case batch_kind::words:
        tr_pcie_host_write(tr, HOST_CMD_ADDR, e->cmd_buf_pa);
        KeClearEvent(&x->TransferDoneEvent);
        tr_pcie_host_write(tr, HOST_CMD_CTRL, batch_start_word(tr));
        break;
    case batch_kind::cmd13: {
        const ULONG control = tr_pcie_host_read(tr, HOST_TASK_CTRL) | HOST_TASK_CMD13;
        tav_trace(TAV_DBG_TRANSPORT, "Host new task control register = 0x%x\n", control);
        KeClearEvent(&x->TransferDoneEvent);
        tr_pcie_host_write(tr, HOST_TASK_CTRL, control);
        e->adma3_hdr_count = 0;
        e->adma3_offset = 0;
        break;
    }
    case batch_kind::adma3:
        tr_pcie_host_write(tr, HOST_DATA_ADDR, e->desc_area_pa);
        KeClearEvent(&x->TransferDoneEvent);
        tr_pcie_host_write(tr, HOST_DATA_CTRL, HOST_DATA_START | HOST_DATA_ADMA3);
        tr_pcie_reset_desc(tr);
        break;
    }
}

// Starts the unit and waits for its end; the request's MDL is kept aside meanwhile.
int run_batch(transport* tr, int card_type, ULONG timeout_ms, PCSTR name, batch_kind kind)
{
    fdx* fdx = batch_fdx(tr);
    if (!can_wait(fdx, name))
        return TR_FAILED;
    if (kind == batch_kind::words && tr_pcie_batch_overflowed(tr))
        return TR_FAILED;
    tr_pcie_xfer* x = &fdx->Xfer;
    PMDL kept = x->pMdl;
    begin_batch(x);
    start_unit(tr, x, kind);
    const int result = wait_batch(tr, fdx, card_type, timeout_ms, kind == batch_kind::cmd13);
    x->pMdl = kept;
    return result;
}

} // namespace

void tr_pcie_xfer_init(tr_pcie_xfer* x)
{
    KeInitializeEvent(&x->TransferDoneEvent, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&x->DpcLock);
    x->TransferState = TRANS_IDLE;
    x->CurrentDir = TR_DIR_NONE;
}

BOOLEAN tr_pcie_batch_overflowed(transport* tr)
{
    if (tr_pcie(tr)->cmd_count <= HOST_CMD_MAX_WORDS)
        return FALSE;
    tav_trace(TAV_DBG_ERROR, "host command batch longer than %u words is not sent\n", HOST_CMD_MAX_WORDS);
    return TRUE;
}

int tr_pcie_send_cmd(transport* tr, int card_type, ULONG timeout_ms)
{
    return run_batch(tr, card_type, timeout_ms, "tr_pcie_send_cmd", batch_kind::words);
}

// A batch that is too long is not started; the data transfer that follows it fails.
void tr_pcie_send_cmd_no_wait(transport* tr)
{
    if (tr == nullptr || tr->extra == nullptr) {
        tav_trace(TAV_DBG_ERROR, "tr_pcie_send_cmd_no_wait Invalid parameter \n");
        return;
    }
    if (tr_pcie_batch_overflowed(tr))
        return;
    tr_pcie_host_write(tr, HOST_CMD_ADDR, tr_pcie(tr)->cmd_buf_pa);
    tr_pcie_host_write(tr, HOST_CMD_CTRL, batch_start_word(tr));
}

int tr_pcie_send_cmd13_once(transport* tr, int card_type, ULONG timeout_ms)
{
    return run_batch(tr, card_type, timeout_ms, "tr_pcie_send_cmd13_once", batch_kind::cmd13);
}

int tr_pcie_adma3_send_cmd(transport* tr, int card_type, ULONG timeout_ms)
{
    return run_batch(tr, card_type, timeout_ms, "tr_pcie_adma3_send_cmd", batch_kind::adma3);
}

void tr_pcie_stop_cmd(transport* tr)
{
    if (tr == nullptr || tr->extra == nullptr || tr_pcie(tr)->reg_base == nullptr) {
        tav_trace(TAV_DBG_ERROR, "tr_pcie_stop_cmd Invalid parameter \n");
        return;
    }
    for (ULONG offset = HOST_CMD_ADDR; offset <= HOST_TASK_LIST; offset += 4)
        tav_trace(TAV_DBG_ERROR, "BAR (0x%02x): 0x%08x\n", offset, tr_pcie_host_read(tr, offset));
    tr_pcie_host_write(tr, HOST_CMD_CTRL, HOST_ENGINE_STOP);
    tr_pcie_host_write(tr, HOST_DATA_CTRL, HOST_ENGINE_STOP);

    static constexpr struct {
        USHORT first, last;
    } dumped[] = {{0xFE20, 0xFE2F}, {0xFDA9, 0xFDAE}, {0xFD50, 0xFD5F}, {0xFD69, 0xFD69}, {0xFDB3, 0xFDB3}};
    for (const auto& range : dumped) {
        for (ULONG addr = range.first; addr <= range.last; addr++) {
            UCHAR value = 0;
            tr_pcie_rd_reg(tr, USHORT(addr), &value);
            tav_trace(TAV_DBG_ERROR, "0x%04X: 0x%02x\n", addr, value);
        }
    }
    tr_pcie_wr_reg(tr, 0xFE2C, 0x80, 0x80); // DMA control: stop
    tr_pcie_wr_reg(tr, 0xFE34, 0x80, 0x80); // ring buffer: flush
}

void tr_pcie_stop(transport* tr, int card_type)
{
    if (tr != nullptr && tr->extra != nullptr)
        tr_pcie_reset_desc(tr); // a failed chain never leaves items for the next one
    if (tr != nullptr && tr->cr != nullptr && tr->cr->ops != nullptr && tr->cr->ops->stop_cmd != nullptr)
        tr->cr->ops->stop_cmd(tr->cr, card_type);
    else
        tr_pcie_stop_cmd(tr);
}
