// kc31's autoload writer: the header, relink time and subsystem identifiers on both chips;
// on kc31 also a register entry for REG_ASPM_FORCE_CTL and the configuration bytes the
// chip reloads after each link-up. kc31a writes the header alone.
#include "autoload.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "kc31_chip.h"

int kc31_auto_load(cr* cr, const kc31_autoload_cfg* list, ULONG count)
{
    if (autoload_enable_cfg_write(cr) != 0)
        return CR_FAIL_STEP;
    const bool kc31 = !kc31_is_kc31a(cr);
    cr_wr_reg(cr, AUTOLOAD_HEADER, 0xFF, kc31 ? UCHAR(((count + 1) & 0x7F) | AUTOLOAD_VALID) : AUTOLOAD_VALID);
    autoload_write_relink(cr);
    autoload_write_subsystem_ids(cr);
    if (!kc31)
        return 0;
    cr_set_autoload_entry(cr, KC31_REG_ASPM_FORCE_CTL, 0x13, 0x10, AUTOLOAD_ENTRIES);
    for (ULONG i = 0; i < count; i++) {
        const kc31_autoload_cfg& e = list[i];
        const USHORT at = USHORT(AUTOLOAD_ENTRIES + 4 + 4 * i);
        cr_wr_reg(cr, at, 0xFF, e.data);
        cr_wr_reg(cr, USHORT(at + 1), 0xFF, UCHAR((e.address & 3) << 6 | (e.function & 3) << 4 | (e.byte_enables & 0x0F)));
        cr_wr_reg(cr, USHORT(at + 2), 0xFF, UCHAR(e.address >> 2));
        cr_wr_reg(cr, USHORT(at + 3), 0xFF, UCHAR(e.address >> 10 | 0x80));
    }
    return 0;
}
