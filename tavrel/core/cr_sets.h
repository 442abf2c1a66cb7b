// Registration of the chip-set descriptors of the supported chips, from load to unload.
#pragma once

// Registers the descriptors and fills their operation tables. No chip is registered yet.
void tav_cr_sets_init();

// Unregisters what tav_cr_sets_init registered.
void tav_cr_sets_uninit();
