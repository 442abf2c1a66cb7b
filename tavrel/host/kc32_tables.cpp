// The tables the kc32 module registers for kc32 and kc53, built as constants. kc53 adds
// the SD Express check at SEND_IF_COND and its own card reset preparation; everything
// else is the kc32 code, which tells the two chips apart where they differ.
#include "chip_modules.h"
#include "core/cards/sd.h"
#include "core/cr_events.h"
#include "kc31_chip.h"
#include "kc32_chip.h"
#include "kc61_sd_dummy.h"
#include "thermal_sdr50.h"

namespace {

constexpr cr_ops make_ops(bool kc53)
{
    cr_ops t{};
    t.init_options = kc53 ? kc53_init_options : kc32_init_options;
    t.init = kc32_init;
    t.poweron_card = kc32_poweron_card;
    t.poweroff_card = kc32_poweroff_card;
    t.fill_dma_cmd = kc32_fill_dma_cmd;
    t.switch_clock = kc32_switch_clock;
    t.enable_ocp = kc32_enable_ocp;
    t.disable_ocp = kc32_disable_ocp;
    t.init_ocp = kc32_init_ocp;
    t.process_ocp = kc32_process_ocp;
    t.polling_func = thermal_sdr50_polling_func;
    t.stop_cmd = kc32_stop_cmd;
    return t;
}

// The power-saving level is the core's own (L1-off latency and value, then ASPM on, each
// through these slots).
constexpr cr_pm_ops make_pm_ops()
{
    cr_pm_ops t{};
    t.after_pwron = kc32_after_pwron;
    t.pm_full_on = kc32_pm_full_on;
    t.force_power_on = kc32_force_power_on;
    t.force_power_down = kc32_force_power_down;
    t.enable_aspm = kc32_enable_aspm;
    t.disable_aspm = kc32_disable_aspm;
    t.before_power_down = kc32_before_power_down;
    t.delink = kc31_delink;
    t.set_l1off_cfg_sub_D0 = kc32_set_l1off_cfg_sub_D0;
    return t;
}

constexpr sd_ops_prot make_sd_ops(bool kc53)
{
    sd_ops_prot t{};
    t.change_bank_voltage = kc32_sd_change_bank_voltage;
    t.clear_error = kc32_sd_clear_error;
    t.apply_switch_setting = kc61_sd_dummy<int>;
    t.init_power = kc32_sd_init_power;
    t.change_phase = kc32_sd_change_phase;
    t.pull_ctrl_enable = kc31_sd_pull_ctl_enable;
    t.pull_ctrl_disable = kc31_sd_pull_ctl_disable;
    t.disable = kc61_sd_dummy<int, card*>;
    t.release = kc32_release_sd_card;
    t.chip_hook = kc61_sd_dummy<ULONG, card*>;
    t.stop_sequential = kc32_sd_stop_sequential;
    t.prepare_rw_sequential = kc32_sd_prepare_rw_sequential;
    t.prepare_read = kc32_sd_prepare_read;
    t.prepare_write = kc32_sd_prepare_write;
    t.switch_function_legacy = kc32_sd_switch_function_legacy;
    t.card_queuing_transaction_multi = kc32_sd_card_queuing_transaction_multi;
    if (kc53) {
        t.prepare_reset = kc53_sd_prepare_reset;
        t.verify_if_conf = kc53_sd_verify_if_conf;
    }
    return t;
}

constexpr cr_ops kc32_ops = make_ops(false);
constexpr cr_ops kc53_ops = make_ops(true);
constexpr cr_pm_ops kc32_pm_ops = make_pm_ops();
constexpr sd_ops_prot kc32_sd_ops = make_sd_ops(false);
constexpr sd_ops_prot kc53_sd_ops = make_sd_ops(true);

} // namespace

constexpr cr_chip_module kc32_module = {&kc32_ops, &kc32_pm_ops, &kc32_sd_ops, sizeof(thermal_extra)};
constexpr cr_chip_module kc53_module = {&kc53_ops, &kc32_pm_ops, &kc53_sd_ops, sizeof(thermal_extra)};
