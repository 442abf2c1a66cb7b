// kc32 and kc53: a batch of command-queue tasks announced in two halves at once. The first
// tasks go to the card as an ADMA3 chain of CMD44/CMD45 descriptors; up to 12 of the last
// ones go into the chip's parallel new-task list, which the chip announces by itself and
// then polls the card's task status in parallel (host register 0x24).
#include <ids/kc_chips.h>

#include "core/cards/sd_adma3.h"
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc32_chip.h"

namespace {

constexpr ULONG MAX_PARALLEL_TASKS = 12;
constexpr ULONG HOST_PARALLEL_TASKS = 0x24;
constexpr ULONG PARALLEL_START = 0x80000000;
constexpr ULONG KC53_PARALLEL_START = 0x80010000;

ULONG swap32(ULONG v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }


} // namespace

int kc32_sd_card_queuing_transaction_multi(const LONG* dirs, card* card, const UCHAR* ids, const ULONGLONG* lbas,
                                           const USHORT* counts, UCHAR count)
{
    cr* cr = sd_cr(card);
    TAV_TRACE(TAV_DBG_SD, "sd_queuing: task_cnt = %d\n", count);
    const ULONG parallel = count / 2 < MAX_PARALLEL_TASKS ? count / 2 : MAX_PARALLEL_TASKS;
    const ULONG chained = count - parallel;
    TAV_TRACE(TAV_DBG_SD, "sd_queuing: half_task_cnt = %d\n", parallel);
    tr_pcie_init_cmd(cr->tr);
    for (ULONG i = 0; i < count; i++) {
        sd_cq_trace_task(ids[i], dirs[i], lbas[i], counts[i]);
        const ULONG a44 = sd_cq_cmd44_arg(card, dirs[i], ids[i], lbas[i], counts[i]);
        const ULONG a45 = ULONG(lbas[i]);
        if (!cr->adma3_active) {
            if (sd_queue_task_cmd(card, 44, a44) != 0) {
                TAV_TRACE(TAV_DBG_ERROR, "CMD44 Fail\n");
                return 1;
            }
            if (sd_queue_task_cmd(card, 45, a45) != 0) {
                TAV_TRACE(TAV_DBG_ERROR, "CMD45 Fail\n");
                return 1;
            }
            continue;
        }
        if (i < chained) {
            TAV_TRACE(TAV_DBG_SD, "ADMA3 Send CMD44 for CMD Queue!\n");
            TAV_TRACE(TAV_DBG_SD, "ADMA3 Send CMD45 for CMD Queue!\n");
            if (!sd_adma3_add_desc(cr, SD_ADMA3_HDR_MORE, sd_adma3_cmd_desc(44, a44)) ||
                !sd_adma3_add_desc(cr, i + 1 >= chained ? SD_ADMA3_HDR_LAST : SD_ADMA3_HDR_MORE,
                                   sd_adma3_cmd_desc(45, a45))) {
                tr_pcie_reset_desc(cr->tr);
                return KC31_FAIL(cr);
            }
            // The chain's result is checked: tasks it did not announce must not be waited for.
            if (i + 1 == chained && tr_pcie_adma3_send_cmd(cr->tr, TR_CARD_SD, SD_QUEUE_CMD_TIMEOUT_MS) < 0) {
                TAV_TRACE(TAV_DBG_ERROR, "sd_queuing: the ADMA3 chain of the tasks failed\n");
                return KC31_FAIL(cr);
            }
            continue;
        }
        const ULONG word44 = swap32(a44);
        TAV_TRACE(TAV_DBG_SD, "cmd44_arg = 0x%x\n", word44);
        TAV_TRACE(TAV_DBG_SD, "cmd45_arg = 0x%x\n", swap32(a45));
        if (!tr_pcie_add_adma3_new_task(cr->tr, word44, swap32(a45), i == chained))
            return KC31_FAIL(cr);
    }
    if (count > 1 && cr->adma3_active) {
        const ULONG start = (kc32_is_kc53(cr) ? KC53_PARALLEL_START : PARALLEL_START) | parallel;
        tr_pcie_host_write(cr->tr, HOST_PARALLEL_TASKS, start);
        KeMemoryBarrier();
        TAV_TRACE(TAV_DBG_SD, "Enable send new task in parallel: 0x%x\n", start);
        cr->parallel_cmd13 = 0;
    }
    return 0;
}
