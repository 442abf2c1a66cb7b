// Registration of the chip-set descriptors of the supported chips, from load to unload.
#pragma once

#include "cr_set.h"

// Fills the descriptors of the ten chips and registers them in order.
void tav_cr_sets_init();

// Unregisters the ten descriptors, in registration order.
void tav_cr_sets_uninit();

// 0, or -1 when a descriptor of the same identity is already listed; appends at the tail.
int tav_cr_sets_register(cr_set* set);

// The first listed descriptor of that identity, or NULL.
cr_set* tav_cr_sets_find(USHORT device_id, USHORT vendor_id);

// Unlinks the first descriptor of that identity (nothing when none is listed).
void tav_cr_sets_unregister(USHORT device_id, USHORT vendor_id);
