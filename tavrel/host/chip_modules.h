// The chip modules as the core's chip-set descriptors see them: every chip's module
// registers one record of tables (cr_chip_module) under the chip's name, defined in the
// module's own tables file.
#pragma once

#include "../core/cr_set.h"

extern const cr_chip_module kc31_module;
extern const cr_chip_module kc31a_module;
extern const cr_chip_module kc32_module;
extern const cr_chip_module kc41_module;
extern const cr_chip_module kc41a_module;
extern const cr_chip_module kc42_module;
extern const cr_chip_module kc42a_module;
extern const cr_chip_module kc51_module;
extern const cr_chip_module kc53_module;
extern const cr_chip_module kc61b_module;

// kc61 family: called by the function device's clean-up at an orderly removal, just before
// the chip's last power-down (the halt flag of its block), so that this power-down leaves
// the host bridge's ASPM to a network driver still loaded on the other function.
void kc61_mark_halt(cr* cr);
