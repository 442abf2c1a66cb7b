// Chip identification through the identification register.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

// Reads the chip code and step, sets the chip and transfer-mode flags. Fails
// for a reader that reads all ones, and for an unknown chip while
// uExtChkDeviceId is set (an unknown chip otherwise starts with no flags).
NTSTATUS pnp_identify_chip(fdo_pdx* pdx);
