// kc51's copy of PCI configuration bytes in its aux-powered scratch registers 0xFF51-0xFF5A,
// which keep their contents through runtime D3: saved by the first initialisation after
// power was fully lost, restored by every later one while the marker 0xFF5C bit 0 is set.
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc51_chip.h"

namespace {

struct scratch_row {
    USHORT cfg;     // configuration byte
    USHORT scratch; // chip register that keeps it
    ULONG flag;     // dev_flags bit that asks for the row
    bool l1ss;      // one of the L1 PM substates control bytes
};

// In save and restore order: 0x99, the LTR bytes 0x16C-0x16F, the L1 substates 0x17C-0x178.
constexpr scratch_row rows[] = {
    {0x099, 0xFF5A, DEV_FLAG_LTR_OBFF_SETBACK_EN, false}, {0x16C, 0xFF51, DEV_FLAG_LTR_EXT_SETBACK_EN, false},
    {0x16D, 0xFF52, DEV_FLAG_LTR_EXT_SETBACK_EN, false},  {0x16E, 0xFF53, DEV_FLAG_LTR_EXT_SETBACK_EN, false},
    {0x16F, 0xFF54, DEV_FLAG_LTR_EXT_SETBACK_EN, false},  {0x17C, 0xFF55, DEV_FLAG_L1SS_SETBACK_EN, true},
    {0x17B, 0xFF56, DEV_FLAG_L1SS_SETBACK_EN, true},      {0x17A, 0xFF57, DEV_FLAG_L1SS_SETBACK_EN, true},
    {0x179, 0xFF58, DEV_FLAG_L1SS_SETBACK_EN, true},      {0x178, 0xFF59, DEV_FLAG_L1SS_SETBACK_EN, true},
};

void save_row(cr* cr, const scratch_row& row)
{
    UCHAR v = 0;
    cr_rd_cfg8(cr, row.cfg, &v);
    cr_wr_reg(cr, row.scratch, 0xFF, v);
}

int restore_row(cr* cr, const scratch_row& row)
{
    UCHAR v = 0;
    cr_rd_reg(cr, row.scratch, &v);
    return cr_wr_cfg8(cr, row.cfg, v);
}

bool wanted(const cr* cr, const scratch_row& row) { return (cr->option.dev_flags & row.flag) != 0; }

} // namespace

void kc51_store_cfg_to_reg(cr* cr)
{
    for (const scratch_row& row : rows)
        if (wanted(cr, row))
            save_row(cr, row);
}

void kc51_load_cfg_from_reg(cr* cr)
{
    for (const scratch_row& row : rows)
        if (wanted(cr, row))
            restore_row(cr, row);
}

void kc51_store_l1ss_cfg_to_reg_4_RTD3(cr* cr)
{
    for (const scratch_row& row : rows)
        if (row.l1ss)
            save_row(cr, row);
}

int kc51_store_cfg_from_reg_4_RTD3(cr* cr)
{
    TAV_TRACE(TAV_DBG_POWER, "Resume From RTD3\n");
    TAV_TRACE(TAV_DBG_POWER, "L1SS_SETBACK_FOR_INTEL_EN is set, Restore to CFG\n");
    int result = 0;
    for (const scratch_row& row : rows)
        if (row.l1ss)
            result = restore_row(cr, row);
    return result;
}
