// Driver-wide state chosen at load and kept until unload.
#pragma once

#include <nt/kernel.h>

// The driver's version, as traces and the unload lines print it.
inline constexpr char TAV_DRIVER_VERSION[] = "10.0.18363.21333";

// Pool type of every allocation: NonPagedPoolNx from Windows 8 (6.2) on, else NonPagedPool.
extern POOL_TYPE tav_pool_type;

// Flags ORed with NormalPagePriority into every mapping of locked pages:
// MdlMappingNoExecute from Windows 8 (6.2) on, else 0.
extern ULONG tav_mdl_priority_flags;

// Interrupt time (100 ns units) at DriverEntry: the time base of every trace line.
extern ULONGLONG tav_load_time;

// Whether a function device started since the driver was loaded (the first start clears
// stale drive icons); cleared at DriverEntry.
extern BOOLEAN tav_first_start_done;

// Chooses tav_pool_type and tav_mdl_priority_flags by the system's version.
void tav_choose_pool_by_version();
