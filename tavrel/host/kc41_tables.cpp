// The tables the kc41-family module registers for kc41, kc41a, kc42 and kc42a, built as
// constants, with the UHS-II host in the UHS-II slots.
#include "chip_modules.h"
#include "core/cards/ms.h"
#include "core/cards/sd.h"
#include "core/cr_events.h"
#include "kc31_chip.h"
#include "kc41_chip.h"
#include "kc41_uhs2.h"
#include "kc61_sd_dummy.h"
#include "oobs_l1ss.h"
#include "thermal_sdr50.h"

namespace {

// Builds, as compile-time constants, the tables through which the core reaches the chip code:
// general operations, power management, SD and Memory Stick. The builders start from an empty
// table, fill the slots the family shares and choose by chip where the chips differ; a slot that
// is not assigned keeps the empty table's default. The module constants at the end tie one table
// of each kind to a chip, so kc42a has general operations of its own but runs on kc42's power and
// SD tables. A change in a builder therefore reaches several chips unless a condition on the chip
// limits it.
constexpr cr_ops make_ops(kc41_chip c)
{
    cr_ops t{};
    t.init_options = c == kc41_chip::kc41    ? kc41_init_options
                     : c == kc41_chip::kc41a ? kc41a_init_options
                     : c == kc41_chip::kc42  ? kc42_init_options
                                             : kc42a_init_options;
    t.init = kc41_init;
    if (c != kc41_chip::kc41)
        t.process_ocp = kc42_process_ocp;
    t.detect_card = kc41_detect_card;
    // kc41a alone replaces the PHY register access, so code that goes through these slots needs no
    // check for this chip.
    if (c == kc41_chip::kc41a) {
        t.rd_phy16 = kc41a_rd_phy16;
        t.wr_phy16 = kc41a_wr_phy16;
    }
    t.poweron_card = c == kc41_chip::kc41 || c == kc41_chip::kc41a ? kc41_poweron_card : kc42_poweron_card;
    t.poweroff_card = kc41_poweroff_card;
    t.fill_dma_cmd = kc41_fill_dma_cmd;
    t.get_ocp_stat = kc41_get_ocp_stat;
    t.check_ocp = kc41_check_ocp;
    t.clear_ocp_stat = kc41_clear_ocp_stat;
    t.enable_ocp = kc41_enable_ocp;
    t.disable_ocp = kc41_disable_ocp;
    t.init_ocp = kc41_init_ocp;
    // kc41 polls with the core's over-current routine directly; kc41a has a polling function of
    // its own, and kc42 and kc42a share one.
    t.polling_func = c == kc41_chip::kc41 ? cr_polling_ocp : c == kc41_chip::kc41a ? kc41a_polling_func : kc42_polling_func;
    if (c == kc41_chip::kc42)
        t.patch_dma = kc42_patch_dma;
    if (c != kc41_chip::kc42a)
        t.switch_to_sdio = kc41_switch_to_sdio;
    if (c == kc41_chip::kc42a) {
        t.enable_oobs_polling = kc42a_enable_oobs_polling;
        t.disable_oobs_polling = kc42a_disable_oobs_polling;
    }
    return t;
}

// Two flags describe three variants: (false, true) is kc41, (false, false) kc41a and (true, false)
// kc42 with kc42a. kc41a thus follows kc41 where a line tests kc42, as for the bank voltage, and
// follows kc42 where a line tests kc41, as for the power-control mode.
constexpr sd_ops_prot make_sd_ops(bool kc42, bool kc41)
{
    sd_ops_prot t{};
    t.init_sd40_hw = kc41_init_sd40_hw;
    t.init_sd40_hw_m = kc41_init_sd40_hw_m;
    t.uninit_sd40_hw = kc41_uninit_sd40_hw;
    t.process_sd40_dormant_state = kc41_process_sd40_dormant_state;
    t.set_power_control_mode = kc41 ? kc41_sd40_set_power_control_mode : kc42_sd40_set_power_control_mode;
    t.stop_sequential = kc41_sd_stop_sequential;
    t.patch_TOSHIBA = kc41_patch_TOSHIBA;
    t.take_dev_init_process = kc41_sd40_take_dev_init_process;
    // The N_FCU override belongs to kc41 alone; its callback picks the value by kc41's IC version.
    if (kc41)
        t.set_n_fcu = kc41_sd40_set_n_fcu;
    t.prepare_reset = kc41_sd_prepare_reset;
    t.change_bank_voltage = kc42 ? kc42_sd_change_bank_voltage : kc41_sd_change_bank_voltage;
    t.apply_switch_setting = kc42 ? kc31_sd_set_800ma_ocp_thd : kc41_sd_apply_switch_setting;
    t.init_power = kc42 ? kc42_sd_init_power : kc41_sd_init_power;
    t.pull_ctrl_enable = kc41_sd_pull_ctl_enable;
    t.pull_ctrl_disable = kc41_sd_pull_ctl_disable;
    // The template arguments give the dummy the result and parameter types of the slot it fills.
    t.disable = kc61_sd_dummy<int, card*>;
    t.cleanup_work = kc41_sd_cleanup_work;
    t.release = kc41_release_sd_card;
    t.chip_hook = kc61_sd_dummy<ULONG, card*>;
    return t;
}

constexpr cr_ops kc41_ops = make_ops(kc41_chip::kc41);
constexpr cr_ops kc41a_ops = make_ops(kc41_chip::kc41a);
constexpr cr_ops kc42_ops = make_ops(kc41_chip::kc42);
constexpr cr_ops kc42a_ops = make_ops(kc41_chip::kc42a);
// kc41a, kc42 and kc42a have their own full-power and L1-off steps, kc41a kc31a's
// power-saving step; kc41 keeps the core's.
constexpr cr_pm_ops make_pm_ops(kc41_chip c)
{
    cr_pm_ops t{};
    t.before_power_down = kc41_before_power_down;
    t.after_pwron = kc41_after_pwron;
    t.enable_aspm = kc41_enable_aspm;
    t.disable_aspm = kc41_disable_aspm;
    t.delink = kc41_before_delink;
    if (c != kc41_chip::kc41) {
        t.pm_full_on = kc42_pm_full_on;
        t.set_l1off_cfg_sub_D0 = kc42_set_l1off_cfg_sub_D0;
    }
    // This sits outside the block above because kc42 and kc42a take that block's steps without
    // this one.
    if (c == kc41_chip::kc41a)
        t.power_saving = kc31a_power_saving;
    return t;
}

constexpr cr_pm_ops kc41_pm_ops = make_pm_ops(kc41_chip::kc41);
constexpr cr_pm_ops kc41a_pm_ops = make_pm_ops(kc41_chip::kc41a);
constexpr cr_pm_ops kc42_pm_ops = make_pm_ops(kc41_chip::kc42);
constexpr sd_ops_prot kc41_sd_ops = make_sd_ops(false, true);
constexpr sd_ops_prot kc41a_sd_ops = make_sd_ops(false, false);
// Serves kc42a too: what differs between the two within these operations is decided at run time
// from the chip.
constexpr sd_ops_prot kc42_sd_ops = make_sd_ops(true, false);

} // namespace

// One Memory Stick table serves the four chips.
constexpr ms_ops_prot kc41_ms_ops = [] {
    ms_ops_prot t{};
    t.release = kc41_release_ms_card;
    t.pull_ctrl_enable = kc41_ms_pull_ctl_enable;
    t.pull_ctrl_disable = kc41_ms_pull_ctl_disable;
    return t;
}();

// The module holds pointers to the tables above, which as namespace-scope constants last as long
// as the program.
constexpr cr_chip_module kc41_module = {&kc41_ops, &kc41_pm_ops, &kc41_sd_ops, sizeof(thermal_extra), &kc41_ms_ops};
constexpr cr_chip_module kc41a_module = {&kc41a_ops, &kc41a_pm_ops, &kc41a_sd_ops, sizeof(thermal_extra), &kc41_ms_ops};
constexpr cr_chip_module kc42_module = {&kc42_ops, &kc42_pm_ops, &kc42_sd_ops, sizeof(thermal_extra), &kc41_ms_ops};
constexpr cr_chip_module kc42a_module = {&kc42a_ops, &kc42_pm_ops, &kc42_sd_ops, sizeof(thermal_extra), &kc41_ms_ops};
