// The one header driver code includes. It gives the Windows kernel interface:
// in the Windows build the mingw-w64 DDK plus our own additions (nt/win/),
// in the host build our own declarations implemented by the simulated kernel (nt/host/).
// Both then see nt/ext/: declarations of ours that the DDK lacks, shared by both builds.
#pragma once

#if defined(NT_WINDOWS)
#include "win/kernel.h"
#elif defined(NT_HOST)
#include "host/kernel.h"
#else
#error "define NT_WINDOWS or NT_HOST"
#endif

#include <cstddef>

#include "common.h"
#include "ext/pofx.h"           // power framework records and routine pointer types
#include "ext/d3cold.h"         // the PCI bus driver's D3cold support interface
#include "ext/sffdisk.h"        // secure-digital device commands (IOCTL_SFFDISK_*)
#include "ext/firmware_table.h" // ACPI firmware tables (nt_get_firmware_table)
#include "ext/user_buffer.h"    // locking a caller's buffer safely (nt_probe_and_lock_user)
