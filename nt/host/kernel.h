// Host build: the Windows kernel interface with Windows names, layouts and LLP64
// widths for this build's pointer size, implemented by the simulated kernel (ntsim).
#pragma once

#include "types.h"

#include "ke.h"      // IRQL, spin locks, dispatcher objects, waits, timers, DPCs, interlocked, time
#include "ex.h"      // pool, system threads, system time and version
#include "rtl.h"     // strings, memory, bounded formatting
#include "io.h"      // driver and device objects, IRPs, MDLs, cancel-safe queues, work items
#include "reg.h"     // registry
#include "pnp.h"     // Plug and Play requests, resources, bus interfaces
#include "po.h"      // power requests and the power framework
#include "dma.h"     // DMA adapters, scatter/gather lists, common buffers
#include "hal.h"     // register and port access, stalls, interrupts, I/O space mapping
#include "storage.h" // SCSI requests, pass-through, storage and SFFDISK records
