/*
 * Reads the reader's L1 substate control once and uses that value twice: to choose OOBS polling on
 * or off, and to refresh four dev_flags bits. A slot in the chip's table takes precedence over the
 * core routine.
 */
#include "oobs_l1ss.h"

#include "core/cr.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"

void chip_init_oobs_l1ss(cr* cr, bool choose_oobs, USHORT l1ss_ctl1)
{
    ULONG l1ss = 0;
    cr_rd_cfg32(cr, l1ss_ctl1, &l1ss);
    option& o = cr->option;
    if (choose_oobs) {
        const bool oobs = (l1ss & 0x0F) == 0 && o.polling_oobs_en != 0;
        int (*slot)(struct cr*) = oobs ? cr->ops->enable_oobs_polling : cr->ops->disable_oobs_polling;
        if (slot != nullptr)
            slot(cr);
        else if (oobs)
            cr_comm_enable_oobs_polling(cr);
        else
            cr_comm_disable_oobs_polling(cr);
    }
    const struct {
        ULONG cfg_bit, flag;
    } map[] = {{1u << 3, DEV_FLAG_ASPM_L1_1_EN}, {1u << 2, DEV_FLAG_ASPM_L1_2_EN}, {1u << 1, DEV_FLAG_PM_L1_1_EN},
               {1u << 0, DEV_FLAG_PM_L1_2_EN}};
    // Clears as well as sets: 0x0A turns both L1.1 flags on and both L1.2 flags off, whatever they
    // were before.
    for (const auto& m : map)
        o.dev_flags = (l1ss & m.cfg_bit) ? (o.dev_flags | m.flag) : (o.dev_flags & ~m.flag);
}

int kc42a_enable_oobs_polling(cr* cr) { return cr_oobs_polling_registers(cr, true); }

int kc42a_disable_oobs_polling(cr* cr) { return cr_oobs_polling_registers(cr, false); }
