// The tables the kc61b module registers, built as constants. Its Memory Stick slot's pulls
// go off with the SD slot's (kc61_sd_pull_ctl_disable).
#include "chip_modules.h"
#include "core/cards/ms.h"
#include "core/cards/sd.h"
#include "kc61_chip.h"
#include "kc61_sd_dummy.h"

namespace {

// Value-initialising the table leaves a slot that is not assigned here null. Null has a meaning to
// callers: chip_init_oobs_l1ss finds enable_oobs_polling and disable_oobs_polling null in this
// table and runs the core's routines instead.
constexpr cr_ops make_ops()
{
    cr_ops t{};
    t.init_options = kc61_init_options;
    t.init = kc61_init;
    t.poweron_card = kc61_poweron_card;
    t.poweroff_card = kc61_poweroff_card;
    t.get_ocp_stat = kc61_get_ocp_stat;
    t.clear_ocp_stat = kc61_clear_ocp_stat;
    t.enable_ocp = kc61_enable_ocp;
    t.disable_ocp = kc61_disable_ocp;
    t.init_ocp = kc61_init_ocp;
    t.cd_deglitch = kc61_cd_deglitch;
    t.turn_on_led = kc61_turn_on_led;
    t.turn_off_led = kc61_turn_off_led;
    t.enable_auto_blink = kc61_enable_auto_blink;
    t.disable_auto_blink = kc61_disable_auto_blink;
    t.calc_ssc_param = kc61_calc_ssc_param;
    t.polling_func = kc61_polling_func;
    return t;
}

// The first two slots work as a pair: before_power_down cuts the card power and sets pm_level to
// PM_LEVEL_SAVING_MAX, after_pwron runs the whole initialisation again. The two ASPM slots are
// guarded by aspm_state, so a repeated call does not redo the link change.
constexpr cr_pm_ops make_pm_ops()
{
    cr_pm_ops t{};
    t.before_power_down = kc61_before_power_down;
    t.after_pwron = kc61_after_pwron;
    t.power_saving_max = kc61_power_saving_max;
    t.force_power_on = kc61_force_power_on;
    t.force_power_down = kc61_force_power_down;
    t.enable_aspm = kc61_enable_aspm;
    t.disable_aspm = kc61_disable_aspm;
    t.set_ltr_latency = kc61_set_ltr_latency;
    // With Result as void, the filler's `return Result(0)` is a cast to void, which a void
    // function may return.
    t.set_l1off_cfg_sub = kc61_sd_dummy<void, UCHAR>;
    return t;
}

constexpr sd_ops_prot make_sd_ops()
{
    sd_ops_prot t{};
    t.change_bank_voltage = kc61_sd_change_bank_voltage;
    // Loads the 800 mA threshold; kc61_release_sd_card puts the 400 mA one back after a UHS-I
    // card.
    t.apply_switch_setting = kc61_sd_set_800ma_ocp_thd;
    t.init_power = kc61_sd_init_power;
    t.select_drive = kc61_sd_select_drive;
    t.pull_ctrl_enable = kc61_sd_pull_ctl_enable;
    t.pull_ctrl_disable = kc61_sd_pull_ctl_disable;
    t.disable = kc61_sd_dummy<int, card*>;
    t.release = kc61_release_sd_card;
    t.chip_hook = kc61_sd_dummy<ULONG, card*>;
    return t;
}

constexpr ms_ops_prot make_ms_ops()
{
    ms_ops_prot t{};
    t.release = kc61_release_ms_card;
    t.pull_ctrl_enable = kc61_ms_pull_ctl_enable;
    t.pull_ctrl_disable = kc61_sd_pull_ctl_disable;
    return t;
}

constexpr cr_ops kc61b_ops = make_ops();
constexpr cr_pm_ops kc61b_pm_ops = make_pm_ops();
constexpr sd_ops_prot kc61b_sd_ops = make_sd_ops();
constexpr ms_ops_prot kc61b_ms_ops = make_ms_ops();

} // namespace

// The four tables have static storage, so their addresses are constant expressions and the module
// needs no start-up code.
constexpr cr_chip_module kc61b_module = {&kc61b_ops, &kc61b_pm_ops, &kc61b_sd_ops, sizeof(kc61_extra), &kc61b_ms_ops};
