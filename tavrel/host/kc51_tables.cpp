// The tables the kc51 module registers, built as constants. kc51 fills no Memory Stick
// table.
#include "chip_modules.h"
#include "core/cards/sd.h"
#include "kc32_chip.h"
#include "kc41_chip.h"
#include "kc41_uhs2.h"
#include "kc51_chip.h"
#include "kc51_uhs2.h"
#include "oobs_l1ss.h"
#include "thermal_sdr50.h"

namespace {

// Value-initialising the table and then assigning by member name keeps it independent of the slot
// order in cr_ops, and a handler whose signature doesn't fit its slot fails to compile.
constexpr cr_ops make_ops()
{
    cr_ops t{};
    t.init_options = kc51_init_options;
    t.init = kc51_init;
    t.process_ocp = kc51_process_ocp;
    t.detect_card = kc41_detect_card;
    t.rd_phy16 = kc51_refuse_rd_phy16;
    t.wr_phy16 = kc51_refuse_wr_phy16;
    t.poweron_card = kc51_poweron_card;
    t.poweroff_card = kc51_poweroff_card;
    t.fill_dma_cmd = kc51_fill_dma_cmd;
    t.get_ocp_stat = kc41_get_ocp_stat;
    t.check_ocp = kc51_check_ocp;
    t.clear_ocp_stat = kc51_clear_ocp_stat;
    t.enable_ocp = kc51_enable_ocp;
    t.disable_ocp = kc51_disable_ocp;
    t.init_ocp = kc51_init_ocp;
    t.turn_on_led = kc51_turn_on_led;
    t.turn_off_led = kc51_turn_off_led;
    t.polling_func = kc51_polling_func;
    t.enable_oobs_polling = kc42a_enable_oobs_polling;
    t.disable_oobs_polling = kc42a_disable_oobs_polling;
    // The handler ignores its int argument and traces the host registers before kc32_engine_stop,
    // so the trace shows them as the failure left them.
    t.stop_cmd = kc51_stop_cmd;
    return t;
}

// The force-power slots keep the core's step (the kc41 family's is the same).
constexpr cr_pm_ops make_pm_ops()
{
    cr_pm_ops t{};
    t.before_power_down = kc51_before_power_down;
    t.after_pwron = kc51_after_pwron;
    t.pm_full_on = kc51_pm_full_on;
    t.enable_aspm = kc51_enable_aspm;
    t.disable_aspm = kc51_disable_aspm;
    t.delink = kc51_before_delink;
    t.set_l1off_cfg_sub_D0 = kc51_set_l1off_cfg_sub_D0;
    return t;
}

constexpr sd_ops_prot make_sd_ops()
{
    sd_ops_prot t{};
    t.prepare_reset = kc51_sd_prepare_reset;
    // Takes 0, 1 or 2 and fails on other values before writing a register; type 1 on an ASIC puts
    // 0x30 into the bank field and sets pad bit 0x80.
    t.change_bank_voltage = kc51_sd_change_bank_voltage;
    t.clear_error = kc51_sd_clear_error;
    t.apply_switch_setting = kc51_sd_set_800ma_ocp_thd;
    t.init_power = kc51_sd_init_power;
    t.pull_ctrl_enable = kc41_sd_pull_ctl_enable;
    t.pull_ctrl_disable = kc41_sd_pull_ctl_disable;
    t.cleanup_work = kc51_sd_cleanup_work;
    t.release = kc51_release_sd_card;
    // Serves legacy and UHS-II cards alike. A failed ring wait is returned only if the stop
    // command itself succeeded, otherwise the stop's own error wins.
    t.stop_sequential = kc51_sd_stop_sequential;
    t.prepare_rw_sequential = kc32_sd_prepare_rw_sequential;
    t.prepare_read = kc32_sd_prepare_read;
    t.prepare_write = kc32_sd_prepare_write;
    // Returns 0 when the card refuses the range, since the link still works in its old one; only a
    // failed wake is an error.
    t.configure_speed_range = kc51_sd40_configure_speed_range;
    t.init_sd40_hw = kc51_init_sd40_hw;
    t.init_sd40_hw_m = kc51_init_sd40_hw_m;
    // kc51_release_sd_card calls this slot for a UHS-II card after a null check and before the
    // card's power goes off.
    t.uninit_sd40_hw = kc51_uninit_sd40_hw;
    t.process_sd40_dormant_state = kc51_process_sd40_dormant_state;
    t.set_power_control_mode = kc41_sd40_set_power_control_mode;
    t.patch_TOSHIBA = kc41_patch_TOSHIBA;
    t.take_dev_init_process = kc51_sd40_take_dev_init_process;
    t.set_n_fcu = kc51_sd40_set_n_fcu;
    // The code is ORed with the direction bits in the descriptor: N_FCU 64 gives 0x80, so a read
    // carries 0x83 and a write 0x81.
    t.get_tmod = kc51_sd40_get_tmod;
    t.configure_link = kc51_set_sd40_configure_link;
    t.prepare_pre_read = kc51_sd40_prepare_pre_read;
    t.prepare_pre_write = kc51_sd40_prepare_pre_write;
    t.prepare_normal_read = kc51_sd40_prepare_normal_read;
    t.prepare_normal_write = kc51_sd40_prepare_normal_write;
    t.switch_function_uhsii = kc51_sd_switch_function_uhsii;
    return t;
}

// Built at compile time, so the tables need no start-up code and can't be altered at run time.
constexpr cr_ops kc51_ops = make_ops();
constexpr cr_pm_ops kc51_pm_ops = make_pm_ops();
constexpr sd_ops_prot kc51_sd_ops = make_sd_ops();

} // namespace

// The initialiser is positional, so its order must follow cr_chip_module. The pointers stay valid
// because the tables have static storage.
constexpr cr_chip_module kc51_module = {&kc51_ops, &kc51_pm_ops, &kc51_sd_ops, sizeof(thermal_extra)};
