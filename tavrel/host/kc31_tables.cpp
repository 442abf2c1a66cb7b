// The tables the kc31 module registers for kc31 and kc31a, built as constants. kc31a differs in its OCP
// enable and disable (which also power the OCP circuit), its thermal polling hook, its
// forced power-on and the LTR / L1-off steps of its power ladder.
#include "chip_modules.h"
#include "core/cards/ms.h"
#include "core/cards/sd.h"
#include "core/cr_events.h"
#include "kc31_chip.h"
#include "kc61_sd_dummy.h"
#include "thermal_sdr50.h"

namespace {

constexpr cr_ops make_ops(bool kc31a)
{
    cr_ops t{};
    t.init_options = kc31a ? kc31a_init_options : kc31_init_options;
    t.init = kc31_init;
    t.process_ocp = kc31_process_ocp;
    t.init_ocp = kc31_init_ocp;
    t.polling_func = kc31a ? thermal_sdr50_polling_func : cr_polling_ocp;
    if (kc31a) {
        t.enable_ocp = kc31a_enable_ocp;
        t.disable_ocp = kc31a_disable_ocp;
    }
    return t;
}

constexpr cr_pm_ops make_pm_ops(bool kc31a)
{
    cr_pm_ops t{};
    t.before_power_down = kc31_before_power_down;
    t.after_pwron = kc31_after_pwron;
    t.enable_aspm = kc31_enable_aspm;
    t.disable_aspm = kc31_disable_aspm;
    t.delink = kc31_delink;
    if (kc31a) {
        t.pm_full_on = kc31a_pm_full_on;
        t.power_saving = kc31a_power_saving;
        t.force_power_on = kc31_force_power_on;
        t.set_l1off_cfg_sub_D0 = kc31a_set_l1off_cfg_sub_D0;
    }
    return t;
}

constexpr sd_ops_prot make_sd_ops()
{
    sd_ops_prot t{};
    t.apply_switch_setting = kc31_sd_set_800ma_ocp_thd;
    t.init_power = kc31_sd_init_power;
    t.pull_ctrl_enable = kc31_sd_pull_ctl_enable;
    t.pull_ctrl_disable = kc31_sd_pull_ctl_disable;
    t.disable = kc61_sd_dummy<int, card*>;
    t.release = kc31_release_sd_card;
    t.chip_hook = kc61_sd_dummy<ULONG, card*>;
    return t;
}

constexpr ms_ops_prot make_ms_ops()
{
    ms_ops_prot t{};
    t.prepare_reset = kc31_ms_prepare_reset;
    t.release = kc31_release_ms_card;
    return t;
}

constexpr cr_ops kc31_ops = make_ops(false);
constexpr cr_ops kc31a_ops = make_ops(true);
constexpr cr_pm_ops kc31_pm_ops = make_pm_ops(false);
constexpr cr_pm_ops kc31a_pm_ops = make_pm_ops(true);
// One SD table serves both chips.
constexpr sd_ops_prot kc31_sd_ops = make_sd_ops();
constexpr ms_ops_prot kc31_ms_ops = make_ms_ops();

} // namespace

constexpr cr_chip_module kc31_module = {&kc31_ops, &kc31_pm_ops, &kc31_sd_ops, sizeof(thermal_extra), &kc31_ms_ops};
constexpr cr_chip_module kc31a_module = {&kc31a_ops, &kc31a_pm_ops, &kc31_sd_ops, sizeof(thermal_extra),
                                         &kc31_ms_ops};
