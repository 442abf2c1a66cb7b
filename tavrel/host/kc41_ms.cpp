// kc41-family Memory Stick slot hooks: release of a card (the chips after kc41 also switch
// over-current protection off), and the pull controls with the third pad register 0xFD63.
// With one LUN per class an SD card may be running beside the Memory Stick: 0xFD63 is one
// of its pads and the protection is the slot pair's, so both stay as the SD card has them.
#include "core/cards/ms.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "core/failure_ring.h"
#include "core/tr_pcie.h"
#include "kc41_chip.h"

namespace {

constexpr ULONG KC41_MS_BATCH_TIMEOUT_MS = 100;

// The pads of a Memory Stick slot, enabled or not: the same values.
constexpr struct {
    USHORT reg;
    UCHAR value;
} ms_pulls[] = {{0xFD63, 0x55}, {0xFD64, 0x55}, {0xFD65, 0x15}};
constexpr USHORT REG_PAD_SHARED_WITH_SD = 0xFD63;

// The pads this Memory Stick may set now: all three, or without the SD card's one while
// another class's card runs.
bool pad_ours(cr* cr, USHORT reg)
{
    return reg != REG_PAD_SHARED_WITH_SD || !cr_slot_power_held(cr, CARD_CLASS_MS);
}

} // namespace

int kc41_release_ms_card(cr* cr, card* card)
{
    if (ms_comm_release(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    if (!kc41_is(cr, kc41_chip::kc41) && cr->option.ocp_en && !cr_slot_power_held(cr, CARD_CLASS_MS))
        cr_disable_ocp(cr);
    return 0;
}

int kc41_ms_pull_ctl_enable(cr* cr)
{
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    for (const auto& p : ms_pulls)
        if (pad_ours(cr, p.reg))
            tr_pcie_add_cmd(tr, HOST_CMD_WRITE, p.reg, 0xFF, p.value);
    if (tr_pcie_send_cmd(tr, TR_CARD_MS, KC41_MS_BATCH_TIMEOUT_MS) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int kc41_ms_pull_ctl_disable(cr* cr)
{
    for (const auto& p : ms_pulls)
        if (pad_ours(cr, p.reg))
            cr_wr_reg(cr, p.reg, 0xFF, p.value);
    return 0;
}
