// kc31 and kc31a Memory Stick slot hooks: power-up for a card reset and release of a card,
// with the over-current patch of IC version 0 around them. Their pull controls write the
// values of the protocol's defaults (0xFD64 = 0x55, 0xFD65 = 0x15), so those run.
#include "core/cards/ms.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"

int kc31_ms_prepare_reset(cr* cr, card* card)
{
    kc31_ocp_patch_begin(cr);
    if (ms_comm_prepare_reset(cr, card, kc31_ocp_before_power, kc31_ocp_patch_end) != 0)
        return KC31_FAIL(cr);
    return 0;
}

int kc31_release_ms_card(cr* cr, card* card)
{
    kc31_ocp_patch_begin(cr);
    if (ms_comm_release(cr, card) != 0)
        return KC31_FAIL(cr);
    return 0;
}
