// The chip's side of a device power cycle: the runtime-D3 mark, the chip's power-down and
// power-up operations, and the PME status a runtime-D3 wake leaves.
#include "cr_power_cycle.h"

#include "cr.h"
#include "cr_clock.h"
#include "frame/kernel_helpers.h"
#include "frame/pci_config.h"
#include "frame/trace.h"

namespace {

constexpr UCHAR PCI_CAP_ID_PM = 0x01;
constexpr ULONG PMCSR_HIGH_BYTE = 5; // from the PM capability: PMCSR bits 15:8
constexpr UCHAR PMCSR_PME_STATUS = 0x80; // bit 15, write one to clear

} // namespace

void cr_pm_mark_rtd3(cr* cr) { tav_set_bit(PM_EVENT_RTD3, &cr->pm_event); }

bool cr_pm_rtd3_marked(const cr* cr) { return tav_test_bit(PM_EVENT_RTD3, &cr->pm_event) != 0; }

int cr_pm_stat_of(LONG sys_power) { return sys_power == PowerSystemSleeping1 ? CR_PM_STAT_S1 : CR_PM_STAT_S3; }

void cr_pm_suspend(cr* cr, int pm_stat)
{
    if (cr->pm_ops != nullptr && cr->pm_ops->before_power_down != nullptr)
        cr->pm_ops->before_power_down(cr, pm_stat);
}

bool cr_pm_resume(cr* cr)
{
    if (cr->pm_ops == nullptr || cr->pm_ops->after_pwron == nullptr)
        return false;
    // The chip comes back at its register defaults: a reset that failed at the
    // identification clock before the power-down must not leave the next identification
    // at the chip's default clock because the cached one matches.
    cr_forget_clock(cr);
    return cr->pm_ops->after_pwron(cr) == 0;
}

void cr_pm_end_rtd3(cr* cr)
{
    if (!cr_pm_rtd3_marked(cr))
        return;
    const ULONG pm = tav_pci_find_capability(cr, PCI_CAP_ID_PM);
    if (pm != 0 && pm != TAV_PCI_CAP_UNKNOWN) {
        const ULONG at = pm + PMCSR_HIGH_BYTE;
        UCHAR v = 0;
        cr_read_config_byte(cr, at, &v);
        TAV_TRACE(TAV_DBG_POWER, "After resume from RTD3 cfg space %#x: %#x", at, v);
        if (v & PMCSR_PME_STATUS)
            cr_write_config_byte(cr, at, v);
    }
    tav_clear_bit(PM_EVENT_RTD3, &cr->pm_event);
}
