// The L1 PM substates a chip's initialisation takes from the reader's own L1 PM substates
// control (configuration dword 0x160 on most chips; `l1ss_ctl1` names another), shared by
// the chip modules.
#pragma once

#include <nt/kernel.h>

struct cr;

// With `choose_oobs`, OOBS polling first: enabled when no L1 substate is on and
// `polling_oobs_en` asks for it (the chip's slot, else the core default), else disabled.
// Then the four substate enables are copied into dev_flags (ASPM L1.1, ASPM L1.2, PM L1.1,
// PM L1.2 from bits 3, 2, 1, 0).
void chip_init_oobs_l1ss(cr* cr, bool choose_oobs, USHORT l1ss_ctl1 = 0x160);

// OOBS polling without the core default's PHY register 1 change (kc42a, kc51): the
// polling registers alone. 0.
int kc42a_enable_oobs_polling(cr* cr);
int kc42a_disable_oobs_polling(cr* cr);
