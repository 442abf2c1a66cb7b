// The private device interface of the function device and its device-control codes
// (device type 0x2D, FILE_ANY_ACCESS, METHOD_BUFFERED).
#pragma once

#include <nt/kernel.h>

// {6B3F9A2E-41C7-4D8B-9E15-7A0C2D5F8E31}: the interface class tools open the reader by.
inline constexpr GUID GUID_DEVINTERFACE_TAV = {
    0x6b3f9a2e, 0x41c7, 0x4d8b, {0x9e, 0x15, 0x7a, 0x0c, 0x2d, 0x5f, 0x8e, 0x31}};

constexpr ULONG IOCTL_TAV_GET_LUN_DRIVE = 0x2D2078;
constexpr ULONG IOCTL_TAV_GET_SS_STATE = 0x2D207C;
constexpr ULONG IOCTL_TAV_READ_CFG = 0x2D2190;
constexpr ULONG IOCTL_TAV_WRITE_CFG = 0x2D2194;
constexpr ULONG IOCTL_TAV_DUMP_PARAS = 0x2D2320;
constexpr ULONG IOCTL_TAV_DUMP_PARAS_STRING = 0x2D2324;
constexpr ULONG IOCTL_TAV_DUMP_MEM_LOG = 0x2D2328;

static_assert(IOCTL_TAV_READ_CFG == CTL_CODE(0x2D, 0x864, METHOD_BUFFERED, FILE_ANY_ACCESS), "private code layout");
static_assert(IOCTL_TAV_DUMP_MEM_LOG == CTL_CODE(0x2D, 0x8CA, METHOD_BUFFERED, FILE_ANY_ACCESS), "private code layout");
