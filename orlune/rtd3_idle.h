// Runtime D3 of an idle reader.
#pragma once

#include <nt/kernel.h>

// DPC of the runtime-D3 idle timer (context: the function device object).
// The timer is initialised with the device and cancelled at stop and removal;
// nothing arms it until runtime D3 is built, so the DPC only traces.
VOID NTAPI rtd3_dpc_fun(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
