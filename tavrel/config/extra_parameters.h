// Completing the parameter record after AddDevice: the extra values read at the first
// start, and the platform adjustments of runtime D3, automatic delink and the power
// framework. All four run at PASSIVE_LEVEL in the start work item or the power-up path,
// while the I/O token is held or before the threads use the fields; none takes a lock and
// none fails: a missing value keeps its default, a failed read keeps the field.
#pragma once

#include <nt/kernel.h>

#include "../frame/device_ext.h"

// Reads the extra values from the chip key into the record that fdx->CurrentPara points
// at. Each default is the chip context's present setting (fdx->cr must be built and its
// option defaults set). Sets ParaRegPath; with ParaDumpEnable writes every value back.
void tav_load_extr_parameters(fdx* fdx);

// Copies the record's values whose default came from a chip-context setting outside the
// option block (the PHY words and the PHY timing bytes) back into that setting, at its
// width, so a registry value reaches the chip. Part of the option copy.
void tav_copy_extr_chip_settings(fdx* fdx);

// Keeps runtime D3 and automatic delink from being on together: runtime D3 wins on
// Windows 8 or later with D3cold support, automatic delink otherwise.
void tav_patch_reg_setting(fdx* fdx);

// Lets the runtime-D3 bits that the system firmware programmed into the reader's
// configuration space decide rtd3_en, when the record says to take hardware settings.
void tav_load_rtd3_parameters_from_bios(fdx* fdx);

// Turns the power framework off on a platform that is not always-on-always-connected.
void tav_update_pofx_setting(fdx* fdx);
