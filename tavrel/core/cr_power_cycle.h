// The chip's side of one device power cycle, for the frame's D0 exit and D0 entry.
//
// One cycle, all at PASSIVE_LEVEL. The caller holds the I/O token (NotHoldIoEvent) from
// before cr_pm_suspend until after cr_pm_end_rtd3, so no request, polling pass or card-status
// pass reaches the chip in between:
//
//   runtime D3 only (selective suspend, directed power-down), before the D3 request:
//       cr_pm_mark_rtd3
//   D0 exit, the reader still in D0, once per cycle:
//       cr_pm_suspend (cr, cr_pm_stat_of (last system state set))
//   ... the reader leaves D0 (D3hot, or D3cold: main power lost, aux kept) and returns ...
//   D0 entry, the reader back in D0 and its configuration header restored by the bus driver:
//       tav_tr_pcie_option_set (fdx)       parameters into the chip options again
//       cr_pm_resume (cr)                   the chip's whole initialisation again
//       cr->need_reset == 0: no card was found in the slots
//       cr_pm_end_rtd3 (cr)                 PME status of a runtime-D3 wake cleared
//
// A reader removed (SurpriseRemoved) must not be touched: the caller skips the cycle's
// chip steps then.
#pragma once

#include <nt/kernel.h>

struct cr;

// Runtime D3 is about to be requested: the power-down keeps the wake logic armed and the
// chip's scratch copy of its configuration valid, and the power-up restores from it. Any
// IRQL (a locked bit operation).
void cr_pm_mark_rtd3(cr* cr);
bool cr_pm_rtd3_marked(const cr* cr);

// The pm_stat of a power-down after the system state `sys_power` (a SYSTEM_POWER_STATE)
// was set: CR_PM_STAT_S1 for S1, CR_PM_STAT_S3 for anything else.
int cr_pm_stat_of(LONG sys_power);

// Prepares the chip for losing power: the chip's before_power_down (skipped when the chip
// has none). Its ready cards are released; the chip raises no interrupt until resumed.
void cr_pm_suspend(cr* cr, int pm_stat);

// Brings the chip back after power returned: the chip's after_pwron, which runs the whole
// initialisation again (after runtime D3 with the configuration restored from the chip's
// scratch registers) and looks for seated cards (cr->need_reset). false: the chip has no
// after_pwron and nothing ran, or its initialisation failed (the chip is not usable and
// the caller must not report the power-up as done).
bool cr_pm_resume(cr* cr);

// Ends a runtime-D3 cycle: a PME status left set in the reader's PMCSR is cleared, and the
// runtime-D3 mark with it. Nothing after a system power cycle.
void cr_pm_end_rtd3(cr* cr);
