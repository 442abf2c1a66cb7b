// The reader's hardware resources: register window, chip identification,
// DMA adapter and interrupt, from START_DEVICE to stop or removal.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

NTSTATUS pnp_start_hw_resource(PDEVICE_OBJECT Fdo, PIRP Irp);
// Releases whatever pnp_start_hw_resource obtained; safe on a partial start.
void pnp_stop_resource(PDEVICE_OBJECT Fdo);
// The reader's interrupt: every card engine's handler runs, so the status of
// one engine is never left pending behind the other's.
BOOLEAN NTAPI CardIsr(PKINTERRUPT Interrupt, PVOID ServiceContext);
BOOLEAN NTAPI CardMsgIsr(PKINTERRUPT Interrupt, PVOID ServiceContext, ULONG MessageId);
// Runs `routine` synchronised with the reader's interrupt service routine (at
// once when no interrupt is connected).
BOOLEAN sd_sync(fdo_pdx* pdx, PKSYNCHRONIZE_ROUTINE routine, PVOID context);
