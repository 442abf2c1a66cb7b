// The parameter text dump (IOCTL_TAV_DUMP_PARAS_STRING).
#pragma once

#include <nt/kernel.h>

#include "../frame/device_ext.h"

// Smallest output buffer the text dump accepts; the device-control code tells a caller
// with a shorter buffer to offer this many bytes.
constexpr ULONG TAV_PARAS_STRING_SIZE = 70560;

// Writes the record of fdx->CurrentPara as text into `buffer`, whose size *length gives
// (at least TAV_PARAS_STRING_SIZE): the whole buffer is zeroed first, and *length becomes
// the text length plus its terminating NUL. STATUS_UNSUCCESSFUL, with nothing written and
// *length unchanged, for a missing or shorter buffer.
NTSTATUS tav_dump_paras_as_string(fdx* fdx, PVOID buffer, PULONG length);
