// Whether a DMA transfer whose wait ran out still moves: the chip's ring-buffer pointer of
// the transfer's direction is read twice, 100 microseconds apart, up to three times. A
// pointer that changes means the card still takes or gives data.
#include "sd.h"

#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

// Ring-buffer pointers (low byte; the high byte follows): to the card, from the card.
constexpr USHORT RB_PTR_TO_CARD = 0xFE9B;
constexpr USHORT RB_PTR_FROM_CARD = 0xFE9D;

USHORT read_pointer(cr* cr, USHORT low)
{
    UCHAR lo = 0, hi = 0;
    cr_rd_reg(cr, low, &lo);
    cr_rd_reg(cr, USHORT(low + 1), &hi);
    return USHORT(hi << 8 | lo);
}

} // namespace

int sd_timeout_check_transport(cr* cr, int direction)
{
    if (direction == 1 || direction == 2) {
        const USHORT low = direction == 2 ? RB_PTR_FROM_CARD : RB_PTR_TO_CARD;
        for (int i = 0; i < 3; i++) {
            const USHORT before = read_pointer(cr, low);
            tav_stall_us(100);
            const USHORT after = read_pointer(cr, low);
            TAV_TRACE(TAV_DBG_SD, "Ring buffer Reg0 %#x and Reg1 %#x\n", before, after);
            if (before != after)
                return 0;
        }
    }
    TAV_TRACE(TAV_DBG_ERROR, "Ring buffer ptr no changing, timeout occurred.\n");
    return 1;
}
