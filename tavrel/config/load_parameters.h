// Loading the reader's parameters at AddDevice: the chip key chosen by the PCI device
// identifier, the driver-wide trace masks and the write-back switch, the chip's list of
// values with its defaults and bounds, and the Device Guard rule. PASSIVE_LEVEL, before
// the device has threads; nothing here fails: every value falls back to its default.
#pragma once

#include <nt/kernel.h>

#include "../frame/device_ext.h"

// Fills the record that fdx->CurrentPara points at (zeroed by the caller), sets
// ParaRegPath and ParaDumpEnable, then applies the Device Guard rule to host_cfg_disable.
void tav_load_dev_parameters(fdx* fdx);

// Reads "dbg" and "dbgmem" of the key into the driver-wide trace masks (their present
// values as defaults) and the low byte of "ParaDumpEnable" (default 0) into the extension.
// None of the three is ever written back.
void tav_load_generic_parameters(fdx* fdx, PCWSTR key_path);

// TRUE when any subkey of the system's Device Guard scenarios has "Enabled" = 1.
BOOLEAN tav_check_device_guard_enable();
