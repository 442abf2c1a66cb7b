// kc51's stop of the host engines after a failed batch or transfer: the host and chip
// registers that tell what the engines were doing go to the trace, then both engines stop
// and the DMA and ring-buffer control bits are set.
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/trace.h"
#include "kc32_chip.h"
#include "kc51_chip.h"

namespace {

constexpr ULONG HOST_TRACED_LAST = 0x20;

struct reg_range {
    USHORT first, last;
};

// The chip registers traced after the stop, in this order.
constexpr reg_range traced[] = {{0xFEC0, 0xFEC8}, {0xFE20, 0xFE2F}, {0xFDAF, 0xFDB2}, {0xFDA0, 0xFDA1},
                                {0xFDA9, 0xFDAD}, {0xFDB3, 0xFDB3}, {0xFD5B, 0xFD5B}, {0xFE9B, 0xFE9E}};

} // namespace

void kc51_stop_cmd(cr* cr, int)
{
    for (ULONG offset = 0; offset <= HOST_TRACED_LAST; offset += 4)
        TAV_TRACE(TAV_DBG_CHIP, "BAR (0x%02x): 0x%08x\n", offset, cr_host_read(cr, offset));
    kc32_engine_stop(cr);
    for (const reg_range& r : traced) {
        for (ULONG reg = r.first; reg <= r.last; reg++) {
            UCHAR v = 0;
            cr_rd_reg(cr, USHORT(reg), &v);
            TAV_TRACE(TAV_DBG_CHIP, "0x%04X: 0x%02x\n", reg, v);
        }
    }
    cr_wr_reg(cr, KC51_REG_ENGINE_RESET, 0xC0, 0xC0);
    cr_wr_reg(cr, REG_RBCTL, 0x80, 0x80);
}
