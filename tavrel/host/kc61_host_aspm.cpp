// The host bridge's ASPM, which kc61b and the network function share: its first value
// saved for both drivers at initialisation and given back before a power-down (at removal
// only when no network driver is loaded), and the value the reader sets, which follows the
// network driver's choice while that driver is loaded. The shared bits change only under
// the configuration lock.
#include "core/cr.h"
#include "core/cr_pm.h"
#include "frame/kernel_helpers.h"
#include "frame/parent_bridge.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc61_chip.h"
#include "kc61_coexist.h"

namespace {

bool host_aspm_enabled(cr* cr) { return tav_test_bit(PM_EVENT_HOST_ASPM, &cr->pm_event) != 0; }

void set_host_aspm_enabled(cr* cr, bool on)
{
    if (on)
        tav_set_bit(PM_EVENT_HOST_ASPM, &cr->pm_event);
    else
        tav_clear_bit(PM_EVENT_HOST_ASPM, &cr->pm_event);
}

// A new value for the bridge: when it differs from the one the reader applies, the
// bridge's ASPM counts as not enabled, so the next activation writes it.
void rearm_host_aspm(cr* cr, UCHAR value)
{
    if (value == cr->host_aspm_val)
        return;
    set_host_aspm_enabled(cr, false);
    cr->host_aspm_val = value;
}

int read_aspm_val_from_nic(cr* cr)
{
    TAV_TRACE(TAV_DBG_POWER, "aspm_mod_flag set!\n");
    UCHAR value = 0;
    if (kc61b_get_aspm_val(cr, &value) != 0)
        return KC61_FAIL(cr);
    TAV_TRACE(TAV_DBG_POWER, "aspm_val = 0x%x\n", value);
    rearm_host_aspm(cr, UCHAR(cr->option.dev_aspm_val & value));
    TAV_TRACE(TAV_DBG_POWER, "host_aspm_enabled: %d\n", host_aspm_enabled(cr) ? 1 : 0);
    if (kc61_set_aspm_mod_flag(cr, 0) != 0)
        return KC61_FAIL(cr);
    return 0;
}

// Before the reader changes the bridge's ASPM: without a network driver the reader's own
// value counts; with one, the value it announced. 0, or why the step failed.
int configure_host_aspm(cr* cr)
{
    const int locked = kc61_cfg_try_lock(cr);
    if (locked != 0)
        return locked;
    int result = 0;
    if (kc61_get_nic_loaded(cr) != 1) {
        if (cr->option.dev_aspm_val != cr->host_aspm_val)
            TAV_TRACE(TAV_DBG_POWER, "After NIC detached, host_aspm_enabled = %d\n", host_aspm_enabled(cr) ? 1 : 0);
        rearm_host_aspm(cr, cr->option.dev_aspm_val);
    } else if (kc61_get_aspm_mod_flag(cr) == 1) {
        result = read_aspm_val_from_nic(cr);
    }
    kc61_cfg_unlock(cr);
    return result;
}

// Gives the saved value back to the bridge (unless the driver keeps off it).
int restore_saved_host_aspm(cr* cr)
{
    UCHAR saved = 0;
    if (kc61b_get_root_aspm_val(cr, &saved) != 0)
        return CR_FAIL_STEP;
    if (!cr->option.host_cfg_disable)
        tav_set_host_aspm(cr->tr, saved);
    return 0;
}

// Before a power-down, under the lock (without it nothing is touched): the bridge's first
// ASPM value back and the saved flag cleared, unless `leave_to_network` and a network
// driver is loaded (it keeps the bridge and the saved value they share); the reader's
// loaded flag cleared.
int give_back_host_aspm(cr* cr, bool leave_to_network)
{
    const int locked = kc61_cfg_try_lock(cr);
    if (locked != 0)
        return locked;
    int result = 0;
    if (!leave_to_network || kc61_get_nic_loaded(cr) == 0) {
        result = restore_saved_host_aspm(cr);
        if (result == 0)
            result = kc61_set_root_aspm_saved(cr, 0);
    }
    if (result == 0)
        result = kc61_set_reader_loaded(cr, 0);
    kc61_cfg_unlock(cr);
    return result;
}

} // namespace

int kc61_save_host_aspm_val(cr* cr)
{
    const int locked = kc61_cfg_try_lock(cr);
    if (locked != 0)
        return locked;
    int result = kc61_set_reader_loaded(cr, 1);
    if (result == 0 && (kc61_get_nic_loaded(cr) != 1 || kc61_get_root_aspm_saved(cr) != 1)) {
        UCHAR bridge = 0;
        if (!cr->option.host_cfg_disable)
            tav_get_host_aspm(cr->tr, &bridge);
        TAV_TRACE(TAV_DBG_POWER, "Initial Host ASPM value: 0x%x\n", bridge);
        result = kc61b_set_root_aspm_val(cr, bridge);
        if (result == 0)
            result = kc61_set_root_aspm_saved(cr, 1);
    } else if (result == 0) {
        UCHAR saved = 0;
        result = kc61b_get_root_aspm_val(cr, &saved);
        TAV_TRACE(TAV_DBG_POWER, "Read root_aspm_val set by NIC: 0x%x\n", saved);
    }
    kc61_cfg_unlock(cr);
    return result;
}

int kc61_restore_host_aspm_sleep(cr* cr) { return give_back_host_aspm(cr, false); }

// At removal (the halt flag): the network driver, when loaded, stays with the bridge.
int kc61_restore_host_aspm_halt(cr* cr) { return give_back_host_aspm(cr, true); }

// Without the lock (or with its bits unreadable) the network driver's choice is unknown:
// the bridge's ASPM is left off.
void kc61_activate_host_aspm(cr* cr)
{
    if (!cr->option.configHostAspm)
        return;
    if (configure_host_aspm(cr) != 0) {
        TAV_TRACE(TAV_DBG_POWER, "Host ASPM left off: the network driver's value is not known\n");
        return;
    }
    if (host_aspm_enabled(cr))
        return;
    TAV_TRACE(TAV_DBG_POWER, "Try to set Host ASPM to:%d\n", cr->host_aspm_val);
    set_host_aspm_enabled(cr, true);
    kc31_host_aspm_set(cr);
}

// Switching the bridge's ASPM off needs nobody's agreement.
void kc61_invalidate_host_aspm(cr* cr)
{
    if (!cr->option.configHostAspm)
        return;
    configure_host_aspm(cr);
    if (!host_aspm_enabled(cr))
        return;
    TAV_TRACE(TAV_DBG_POWER, "disable Host ASPM\n");
    set_host_aspm_enabled(cr, false);
    kc31_host_aspm_disable(cr);
}
