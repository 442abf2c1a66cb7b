// The kc31 and kc31a chip module: the operation tables the two chips' descriptors use.
// Slots left empty run the core's defaults.
#pragma once

#include "../core/cr_set.h"

extern const cr_ops kc31_ops;
extern const cr_ops kc31a_ops;
extern const cr_pm_ops kc31_pm_ops;
extern const cr_pm_ops kc31a_pm_ops;
// One SD table serves both chips.
extern const sd_ops_prot kc31_sd_ops;
