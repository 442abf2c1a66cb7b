// The reader's hardware resources: register window, chip identification,
// DMA adapter and interrupt, from START_DEVICE to stop or removal.
#pragma once

#include <nt/kernel.h>

#include "pdx.h"

NTSTATUS pnp_start_hw_resource(PDEVICE_OBJECT Fdo, PIRP Irp);
// Releases whatever pnp_start_hw_resource obtained; safe on a partial start.
void pnp_stop_resource(PDEVICE_OBJECT Fdo);
// The reader's interrupt: handed to the card engines (none claims it yet).
BOOLEAN NTAPI CardIsr(PKINTERRUPT Interrupt, PVOID ServiceContext);
BOOLEAN NTAPI CardMsgIsr(PKINTERRUPT Interrupt, PVOID ServiceContext, ULONG MessageId);
