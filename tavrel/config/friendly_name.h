// The FriendlyName of a child disk: the name of the card kind in its slot, so the disk is
// shown by it.
#pragma once

#include <nt/kernel.h>

#include "../frame/device_ext.h"

// Writes "FriendlyName" (REG_SZ) into the child's own device instance key: the drive
// label with " Card" appended unless it already holds "Card" or is "Combo Socket". Nothing
// is written when there is no label or the key cannot be opened. PASSIVE_LEVEL.
void tav_set_pdo_friendlyname(pdx* pdx);
