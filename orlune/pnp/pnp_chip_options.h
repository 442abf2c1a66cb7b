// Chip set-up after the resources, at start (and at resume): the PLL's spread
// spectrum, the chip function options, the interface control, D3cold support,
// and the firmware's chip-setting byte they depend on.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

ULONG card_init_ssc_pll(fdo_pdx* pdx);
void InitChipFunOption(fdo_pdx* pdx);
void card_set_interface_ctrl(fdo_pdx* pdx);
NTSTATUS DeviceInitD3Cold(fdo_pdx* pdx);
// Reads configuration byte 0xEB of the reader into bBiosChipSetting.
void PciGetBiosSetting(fdo_pdx* pdx);
