// PCI Express link power (ASPM) of the reader.
#pragma once

#include <nt/kernel.h>

// DPC of the ASPM timer (context: the function device object), which turns
// ASPM back on after card work. The timer is initialised with the device and
// cancelled at stop and removal; nothing arms it until dynamic ASPM is built,
// so the DPC only traces.
VOID NTAPI AspmDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
