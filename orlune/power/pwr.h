// Power management of the reader: the power requests of the function device
// and of the child disks, the device power path into D3 and back to D0, and
// the card re-initialisation that completes every power-up.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

// How long the power paths wait for the reader to reach D0, for the SRB in
// execution to finish or for the card work of another thread to end. A card
// that never answers is stopped by the engines' own timers, normally well
// within this; but their time-outs come from the registry, so a reader that
// still has not reached D0, or a card command still running, is recorded and
// the transition goes on rather than hanging the system.
constexpr LONGLONG POWER_WAIT_LIMIT_MS = 30000;

NTSTATUS FdoDispatchPower(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS PdoDispatchPower(PDEVICE_OBJECT Pdo, PIRP Irp);

// Requests a device set-power of `state` for the reader's own stack and waits
// until it has completed (PASSIVE_LEVEL).
NTSTATUS FdoPwrSendDeviceSetPower(fdo_pdx* pdx, DEVICE_POWER_STATE state);
// The hardware side of a device power change: D0 hands re-initialisation to
// the card-initialisation thread; D1 to D3 save the card state and switch the
// card and the chip down (PASSIVE_LEVEL for those).
void FdoPwrSetDevicePowerState(fdo_pdx* pdx, DEVICE_POWER_STATE state);

// The card-initialisation thread's re-initialisation after a power-up, with
// the card mutex held; ends with the reader declared in D0.
void PowerUpReInitCard(fdo_pdx* pdx);

// Waits on a dispatcher object (an event, or a mutex it then owns) at most
// `ms` milliseconds: TRUE when the wait was satisfied.
BOOLEAN wait_bounded(PVOID object, LONGLONG ms);
