// kc41 family ASPM: the device's (and, where configured, the bridge's) ASPM switched on for
// power saving and off for full power. A card running UHS-II goes into the dormant state
// (or hibernates) before the link may enter L1 and is woken after it left; on kc41 up to
// IC version 2, or when sd40_ctl says so, ASPM is not touched while such a card is ready.
#include "core/cards/sd.h"
#include "core/cards/sd40.h"
#include "core/cards/sd_modes.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "chip_hw_setup.h"
#include "chip_link_power.h"
#include "kc31_chip.h"
#include "kc41_chip.h"

namespace {

constexpr ULONG SD40_CTL_IGNORE_ASPM = 1u << 29; // ASPM stays off while a UHS-II card is ready
constexpr UCHAR KC41_IGNORE_ASPM_MAX_IC = 2;
constexpr UCHAR OCP_PATCH_UHS2 = 0x08;           // KC31_REG_OCP_PATCH bit 3

bool aspm_ignored(cr* cr, card* sd)
{
    const bool ignore = (cr->option.sd40_ctl & SD40_CTL_IGNORE_ASPM) ||
                        (kc41_is(cr, kc41_chip::kc41) && cr->ic_version <= KC41_IGNORE_ASPM_MAX_IC);
    if (!ignore || chip_uhs2_ready(sd) == nullptr)
        return false;
    TAV_TRACE(TAV_DBG_POWER, "SD40_IGNORE_ASPM is enabled\n");
    return true;
}

// kc41 from IC version 3 and kc42 switch their OCP patch with the dormant state.
bool ocp_patch_follows(cr* cr)
{
    return kc41_is(cr, kc41_chip::kc42) || (kc41_is(cr, kc41_chip::kc41) && cr->ic_version > KC41_IGNORE_ASPM_MAX_IC);
}

bool device_aspm_mode(const option& o) { return o.dev_aspm_mode == 1 || o.dev_aspm_mode == 2; }

} // namespace

void kc41_enable_aspm(cr* cr)
{
    const option& o = cr->option;
    card* sd = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
    if (aspm_ignored(cr, sd))
        return;
    TAV_TRACE(TAV_DBG_POWER, "Try to enable ASPM\n");
    TAV_TRACE(TAV_DBG_POWER, "dev_aspm_val = %#x\n", o.dev_aspm_val);
    TAV_TRACE(TAV_DBG_POWER, "dev_aspm_mode = %#x\n", o.dev_aspm_mode);
    if (cr->aspm_state)
        return;
    bool device = device_aspm_mode(o);
    if (device && sd != nullptr) {
        if (kc41_is(cr, kc41_chip::kc42a))
            kc31_flush_card_cache(cr, sd);
        const uhs2_aspm_sleep slept = chip_uhs2_sleep_for_aspm(cr, sd);
        if (slept == uhs2_aspm_sleep::failed)
            device = false; // the link stays up: device ASPM is left off, the bridge's follows below
        else if (slept == uhs2_aspm_sleep::asleep && ocp_patch_follows(cr))
            cr_wr_reg(cr, KC31_REG_OCP_PATCH, OCP_PATCH_UHS2, 0x00);
    }
    if (device) {
        if (o.dev_aspm_mode == 2)
            cr_wr_reg(cr, KC31_REG_ASPM_FORCE_CTL, 0x33, UCHAR((o.dev_aspm_val & 0x02) | 0x30));
        kc31_link_control(cr, 0x03, o.dev_aspm_val);
    }
    if (cr_host_aspm_configured(cr))
        kc31_host_aspm_set(cr);
    cr->aspm_state = 1;
}

void kc41_disable_aspm(cr* cr)
{
    const option& o = cr->option;
    card* sd = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
    if (aspm_ignored(cr, sd))
        return;
    TAV_TRACE(TAV_DBG_POWER, "Try to disable ASPM\n");
    if (!cr->aspm_state)
        return;
    cr->aspm_state = 0;
    chip_disable_aspm_step(cr);
    if (!device_aspm_mode(o))
        return;
    tav_delay_ms(10);
    const uhs2_aspm_wake woke = chip_uhs2_wake_after_aspm(cr, sd);
    if (woke == uhs2_aspm_wake::no_uhs2_card) {
        chip_sd_fifo_reset(cr);
        return;
    }
    if (ocp_patch_follows(cr))
        cr_wr_reg(cr, KC31_REG_OCP_PATCH, OCP_PATCH_UHS2, UCHAR(o.reg_0xfe76 & OCP_PATCH_UHS2));
    if (woke == uhs2_aspm_wake::lost)
        chip_uhs2_identify_again(cr, sd);
}
