// Selective suspend: an idle reader put into runtime D3 and woken by the next request that
// needs it.
#pragma once

#include "device_ext.h"

// TRUE when runtime D3 may be used: Windows 8 or later, runtime D3 enabled by the
// parameters and not switched off by their mode, and D3cold reachable on this platform.
bool tav_ss_available(const fdx* fdx);
