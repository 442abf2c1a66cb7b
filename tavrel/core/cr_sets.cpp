// Registration of the chip-set descriptors. The descriptors and their operation tables
// come with the core; until then there is nothing to register.
#include "cr_sets.h"

void tav_cr_sets_init() {}

void tav_cr_sets_uninit() {}
