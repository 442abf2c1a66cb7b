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
