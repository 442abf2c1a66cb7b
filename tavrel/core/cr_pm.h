// Run states, the polling pass, the power ladder and auto delink; the power-management
// defaults of the `pm_ops` slots and the wrappers that go through them.
#pragma once

#include <nt/kernel.h>

struct cr;

void cr_set_stat(cr* cr, LONG state);
int cr_polling_func(cr* cr);
void cr_pm_update_pm_real(cr* cr);
int cr_pm_setup(cr* cr);
void cr_prepare_run(cr* cr);
void cr_auto_delink(cr* cr);
void cr_delink_stage1(cr* cr);
void cr_delink_stage2(cr* cr);
void cr_delink_l1_enter(cr* cr);
void cr_delink_l1_exit(cr* cr);
void tavx_undo_delink(cr* cr);
void cr_pm_set_power_level(cr* cr, USHORT level);
// The power-framework steps of the ladder (nothing while the reader is not registered).
void cr_pm_full_on_extra(cr* cr);
void cr_pm_power_saving_max_extra(cr* cr);

// Defaults of pm_ops.
void cr_comm_pm_full_on(cr* cr);
void cr_comm_pm_power_saving(cr* cr);
int cr_comm_force_power_on(cr* cr, UCHAR bits);
int cr_comm_force_power_down(cr* cr, UCHAR bits);
// The power-down bits of 0xFC00 under `mask` (bit 0 card side, bit 1 OCP circuit) set as
// in `bits`; 0, or 1 with a failure-ring entry.
int cr_write_power_bits(cr* cr, UCHAR mask, UCHAR bits);
// The parent bridge's end of ASPM is the driver's to switch: `configHostAspm` asks for it
// and `host_cfg_disable` does not keep the driver off the bridge.
bool cr_host_aspm_configured(const cr* cr);
void cr_comm_enable_aspm(cr* cr);
void cr_comm_disable_aspm(cr* cr);
int cr_comm_set_ltr_latency(cr* cr, ULONG latency);
void cr_set_l1off_cfg_sub(cr* cr, UCHAR value);
void cr_comm_set_l1off_cfg_sub_D0(cr* cr, int active);
void cr_set_l1off_cfg_sub_pm(cr* cr);
void cr_pm_before_power_down(cr* cr);
// Defaults of ops.
// OOBS polling's register words alone (0xFEA6..0xFEA9); the defaults below also switch
// PHY register 1 bit 9. 0.
int cr_oobs_polling_registers(cr* cr, bool enable);
int cr_comm_enable_oobs_polling(cr* cr);
int cr_comm_disable_oobs_polling(cr* cr);
