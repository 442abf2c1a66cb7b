// PCI Express link power of the reader and its root port: ASPM agreed by both
// ends and switched off around card work (dynamic ASPM), the L1 PM substates
// and LTR of pq50, and the correctable-error mask at the root port.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

// Finds the root port and both PCI Express capabilities, agrees on ASPM (start, resume).
void PciInitCheckAspm(fdo_pdx* pdx);
// ASPM on (1) or off (0) at both ends through the configuration ports; callable at DISPATCH_LEVEL.
void PciAspmCtrl(fdo_pdx* pdx, UCHAR enable);
// The same through configuration requests when the settings ask for it while
// sleeping; always writes, whatever state was last written (PASSIVE_LEVEL).
void PciAspmCtrlByIrp(fdo_pdx* pdx, UCHAR enable);
void PciCheckHostAdvancedErrorReportCap(fdo_pdx* pdx);
void PciSetHostAdvancedErrorReport(fdo_pdx* pdx);
void PciPmCheckHostL1SubCap(fdo_pdx* pdx);
void PciPmL1SubStateCtrl(fdo_pdx* pdx, UCHAR enable);
void PciCheckLtr(fdo_pdx* pdx);
NTSTATUS PciWriteExtendedCapability(fdo_pdx* pdx);

// Dynamic ASPM: card work switches ASPM off; the timer turns it on after the idle time.
void AspmCardWorkBegins(fdo_pdx* pdx);
// Card work that switched ASPM off turns it on again at once.
void AspmCardWorkEnds(fdo_pdx* pdx);
void AspmTimerStart(fdo_pdx* pdx);
void AspmTimerCancel(fdo_pdx* pdx);
VOID NTAPI AspmDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
