// The one header driver code includes. It gives the Windows kernel interface:
// in the Windows build the mingw-w64 DDK plus our own additions (nt/win/),
// in the host build our own declarations implemented by the simulated kernel (nt/host/).
#pragma once

#if defined(NT_WINDOWS)
#include "win/kernel.h"
#elif defined(NT_HOST)
#include "host/kernel.h"
#else
#error "define NT_WINDOWS or NT_HOST"
#endif

#include "common.h"
