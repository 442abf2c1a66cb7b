// The end of the driver's first load on this machine, kept in the reader's chip key so
// that the next load is not a first one. PASSIVE_LEVEL.
#pragma once

#include <nt/kernel.h>

#include "../frame/device_ext.h"

// Writes "FirstLoad" = 0 into the chip key the parameters were loaded from; nothing when
// no key was chosen. TRUE when the value was written.
BOOLEAN tav_store_first_load_over(fdx* fdx);
