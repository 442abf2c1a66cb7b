// Vendor diagnostic codes of the function device (its private interface).
#pragma once

#include <nt/kernel.h>

#include "pdx.h"
#include "trace.h"

// Request buffer of every vendor code (input and output of the same length L).
struct vendor_request {
    ULONG guard;  // VENDOR_GUARD
    ULONG length; // L
    UCHAR body[1];
};
static_assert(offsetof(vendor_request, length) == 4 && offsetof(vendor_request, body) == 8, "vendor_request layout");
constexpr ULONG VENDOR_GUARD = NT_TAG("OVDG");
constexpr ULONG VENDOR_HEADER = 8;

#define IOCTL_OV_VDR_ACCESS_REGISTER CTL_CODE(FILE_DEVICE_CONTROLLER, 0x802, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_OV_VDR_DUMP_PDX CTL_CODE(FILE_DEVICE_CONTROLLER, 0x803, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_OV_VDR_DUMP_MEMORY CTL_CODE(FILE_DEVICE_CONTROLLER, 0x804, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_OV_VDR_DUMP_TRACE_MSG CTL_CODE(FILE_DEVICE_CONTROLLER, 0x805, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_OV_VDR_DUMP_DBG_FLAG CTL_CODE(FILE_DEVICE_CONTROLLER, 0x806, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
static_assert(IOCTL_OV_VDR_ACCESS_REGISTER == 0x4E008 && IOCTL_OV_VDR_DUMP_DBG_FLAG == 0x4E018, "vendor codes");

// Register access: body byte 0 control (bit 7 read; bits 2:0 width), byte 1 offset, bytes 2-5 value.
constexpr ULONG VDR_REGISTER_LENGTH = 14;
constexpr UCHAR VDR_REGISTER_READ = 0x80;
constexpr UCHAR VDR_REGISTER_WIDTH = 0x07;
// Memory dump: body bytes 0-3 the offset in the driver record, bytes 8-11 the length.
constexpr ULONG VDR_MEMORY_MIN_LENGTH = 20;
constexpr ULONG VDR_DBG_FLAGS = 64;

// What the record dumps return: the function device's state without any
// kernel address. Fixed layout, copied out as it stands.
struct vendor_pdx_dump {
    ULONG tag;
    ULONG DevicePnPState;
    ULONG PowerState;
    UCHAR dev_chip_id;
    UCHAR dev_chip_version;
    UCHAR bAdmaEnable;
    UCHAR bPageCntEnable;
    UCHAR card_type;
    UCHAR CardSelectShadow;
    UCHAR ClockSelectShadow;
    UCHAR ClockDividerShadow;
    ULONG media_flags;
    ULONG capacity;
    ULONG nMapRegisters;
    USHORT ClockMhzShadow;
    UCHAR IsRemove;
    UCHAR bMsiEnable;
    err_ring ErrRing;
};
static_assert(offsetof(vendor_pdx_dump, dev_chip_id) == 12, "vendor_pdx_dump layout");
static_assert(offsetof(vendor_pdx_dump, media_flags) == 20, "vendor_pdx_dump layout");
static_assert(offsetof(vendor_pdx_dump, ErrRing) == 40, "vendor_pdx_dump layout");
static_assert(sizeof(vendor_pdx_dump) == 40 + sizeof(err_ring), "vendor_pdx_dump layout");

// Create, close, cleanup and device control of the function device.
NTSTATUS FdoDispDeviceIoControl(PDEVICE_OBJECT Fdo, PIRP Irp);
