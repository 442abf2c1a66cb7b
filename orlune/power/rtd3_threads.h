// The two threads of runtime D3: the control thread that powers an idle reader
// down and up, and the polling thread that watches the card slots meanwhile.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

NTSTATUS pnp_create_rtd3_ctrl_thread(fdo_pdx* pdx);
NTSTATUS pnp_create_rtd3_polling_thread(fdo_pdx* pdx);
void pnp_kill_rtd3_ctrl_thread(fdo_pdx* pdx);
void pnp_kill_rtd3_polling_thread(fdo_pdx* pdx);
