// The copy of PCI configuration bytes in the chip's scratch registers, which keep their
// contents through runtime D3: saved at the first initialisation after power was fully
// lost, restored by every later one while the copy is valid. The kc31, kc32 and kc41
// families share the layout; where the copy of the last two L1 PM substates bytes and the
// marker sit is the chip's (kc31_regs), and kc41, kc42 and kc42a have their LTR and L1 PM
// substates capabilities 8 bytes above the other chips'.
#include <ids/kc_chips.h>

#include "core/cr.h"
#include "core/cr_power_cycle.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "kc31_chip.h"

namespace {

struct scratch_row {
    USHORT cfg;     // configuration byte (the extended capabilities at their lower place)
    USHORT scratch; // 0: the chip's own scratch register for 0x161 / 0x160
    ULONG flag;     // dev_flags bit that asks for the row
    bool l1ss;
};

// In restore order; the L1 substates rows go 0x164 down to 0x160 (the control byte last).
constexpr scratch_row rows[] = {
    {0x099, 0xFF30, DEV_FLAG_LTR_OBFF_SETBACK_EN, false}, {0x154, 0xFF31, DEV_FLAG_LTR_EXT_SETBACK_EN, false},
    {0x155, 0xFF32, DEV_FLAG_LTR_EXT_SETBACK_EN, false},  {0x156, 0xFF33, DEV_FLAG_LTR_EXT_SETBACK_EN, false},
    {0x157, 0xFF34, DEV_FLAG_LTR_EXT_SETBACK_EN, false},  {0x164, 0xFF35, DEV_FLAG_L1SS_SETBACK_EN, true},
    {0x163, 0xFF36, DEV_FLAG_L1SS_SETBACK_EN, true},      {0x162, 0xFF37, DEV_FLAG_L1SS_SETBACK_EN, true},
    {0x161, 0, DEV_FLAG_L1SS_SETBACK_EN, true},           {0x160, 0, DEV_FLAG_L1SS_SETBACK_EN, true},
};

constexpr USHORT EXT_CAP_START = 0x100;
constexpr USHORT EXT_CAP_SHIFT_KC41 = 8;

USHORT cfg_of(const cr* cr, const scratch_row& row)
{
    const USHORT id = cr->device_id;
    const bool shifted = id == ids::KC41_DEVICE_ID || id == ids::KC42_DEVICE_ID || id == ids::KC42A_DEVICE_ID;
    return row.cfg >= EXT_CAP_START && shifted ? USHORT(row.cfg + EXT_CAP_SHIFT_KC41) : row.cfg;
}

USHORT scratch_of(cr* cr, const scratch_row& row)
{
    if (row.scratch != 0)
        return row.scratch;
    const kc31_regs& r = kc31_chip_regs(cr);
    return row.cfg == 0x161 ? r.scratch_161 : r.scratch_160;
}

bool wanted(cr* cr, const scratch_row& row) { return (cr->option.dev_flags & row.flag) != 0; }

void save_row(cr* cr, const scratch_row& row)
{
    UCHAR v = 0;
    cr_rd_cfg8(cr, cfg_of(cr, row), &v);
    cr_wr_reg(cr, scratch_of(cr, row), 0xFF, v);
}

void restore_row(cr* cr, const scratch_row& row)
{
    UCHAR v = 0;
    cr_rd_reg(cr, scratch_of(cr, row), &v);
    cr_wr_cfg8(cr, cfg_of(cr, row), v);
}

} // namespace

void kc31_rtd3_save_restore(cr* cr)
{
    const USHORT marker = kc31_chip_regs(cr).rtd3_marker;
    UCHAR m = 0;
    cr_rd_reg(cr, marker, &m);
    cr_wr_reg(cr, marker, 0x01, 0x01);
    for (const scratch_row& row : rows) {
        if (!wanted(cr, row))
            continue;
        if (m & 0x01)
            restore_row(cr, row);
        else
            save_row(cr, row);
    }
}

void kc31_save_l1ss_cfg(cr* cr)
{
    for (const scratch_row& row : rows)
        if (row.l1ss)
            save_row(cr, row);
}

void kc31_store_cfg_from_reg_4_RTD3(cr* cr)
{
    TAV_TRACE(TAV_DBG_POWER, "Resume From RTD3\n");
    TAV_TRACE(TAV_DBG_POWER, "L1SS_SETBACK_FOR_INTEL_EN is set, restore CFG from register\n");
    for (const scratch_row& row : rows)
        if (row.l1ss)
            restore_row(cr, row);
}

void kc31_rtd3_config(cr* cr, USHORT wake_cd)
{
    kc31_rtd3_save_restore(cr);
    const bool rtd3 = cr_pm_rtd3_marked(cr);
    if (rtd3 && (cr->option.dev_flags & DEV_FLAG_L1SS_SETBACK_FOR_INTEL_EN))
        kc31_store_cfg_from_reg_4_RTD3(cr);
    if (!rtd3)
        cr_wr_reg(cr, wake_cd, 0xF0, 0xF0);
}
