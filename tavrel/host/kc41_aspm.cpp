// kc41 family ASPM: the core's device and host ASPM steps, with a UHS-II card put into the
// dormant state (hibernate where the card offers it and sd40_ctl bit 28 allows it) before
// device ASPM goes on, and woken after it goes off, so the next request finds the link up.
#include "core/cards/sd.h"
#include "core/cards/sd40.h"
#include "core/cards/sd_modes.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_pm.h"
#include "frame/parent_bridge.h"
#include "frame/trace.h"
#include "kc41_chip.h"
#include "kc41_uhs2.h"

namespace {

constexpr ULONG SD40_CTL_HIBERNATE = 1u << 28;
constexpr ULONG SD40_CTL_IGNORE_ASPM = 1u << 29;
constexpr UCHAR GO_HIBERNATE = 0x80;

// The ready SD card when it runs UHS-II.
card* uhs2_card(cr* cr)
{
    card* c = cm_get_card(cr->cm, CARD_CLASS_SD);
    if (c == nullptr || !(c->flags & CARD_READY) || !sd_is_uhs2(sd_block(c)->sd_type))
        return nullptr;
    return c;
}

// UHS-II cards on early kc41 ICs, or with sd40_ctl bit 29, leave ASPM alone.
bool aspm_ignored(cr* cr)
{
    if (uhs2_card(cr) == nullptr)
        return false;
    if ((kc41_is(cr, kc41_chip::kc41) && cr->ic_version <= 2) || (cr->option.sd40_ctl & SD40_CTL_IGNORE_ASPM)) {
        TAV_TRACE(TAV_DBG_POWER, "SD40_IGNORE_ASPM is enabled\n");
        return true;
    }
    return false;
}

bool device_aspm(cr* cr) { return cr->option.dev_aspm_mode == 1 || cr->option.dev_aspm_mode == 2; }

} // namespace

void kc41_enable_aspm(cr* cr)
{
    if (aspm_ignored(cr) || cr->aspm_state == 1)
        return;
    card* c = uhs2_card(cr);
    if (c != nullptr && device_aspm(cr)) {
        sd_card_cleanup(c); // an open stream ends before the link sleeps
        sd40_state& s = sd_block(c)->sd40;
        const bool hibernate = s.dev_hibernate && (cr->option.sd40_ctl & SD40_CTL_HIBERNATE);
        if (kc41_process_sd40_dormant_state(c, 1, hibernate ? GO_HIBERNATE : 0) != 0) {
            // Device ASPM stays off; the host side still counts as enabled.
            s.asleep = SD40_AWAKE;
            TAV_TRACE(TAV_DBG_ERROR, "entry dormant fail, return\n");
            if (cr_host_aspm_configured(cr))
                tav_set_host_aspm(cr->tr, cr->host_aspm_val);
            cr->aspm_state = 1;
            return;
        }
        s.asleep = hibernate ? SD40_HIBERNATE : SD40_DORMANT;
    }
    cr_comm_enable_aspm(cr);
}

void kc41_disable_aspm(cr* cr)
{
    if (aspm_ignored(cr) || cr->aspm_state != 1)
        return;
    cr_comm_disable_aspm(cr);
    card* c = uhs2_card(cr);
    if (c == nullptr)
        return;
    sd40_state& s = sd_block(c)->sd40;
    if (s.asleep == SD40_AWAKE)
        return;
    const UCHAR payload = s.asleep == SD40_HIBERNATE ? GO_HIBERNATE : 0;
    s.asleep = SD40_AWAKE;
    // A link that did not wake cleanly is reported: the card is no longer ready, and the
    // next request identifies it again instead of sending packets into a dead link.
    if (kc41_process_sd40_dormant_state(c, 0, payload) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "exit dormant fail, the card is reset on its next request\n");
        card_clear_flag(c, CARD_READY);
    }
}
