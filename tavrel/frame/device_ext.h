// The device extensions: `fdx` of the function device object on the reader's PCI function
// and `pdx` of each child (LUN) device. Both begin alike, so every dispatch routine can
// tell them apart by ExtType. Fields are added by the code that owns them; what is here
// is what the frame's helpers use.
#pragma once

#include <nt/kernel.h>

#include "../core/tr_pcie_xfer.h"

struct cr; // the chip context of the core
struct Device_Parameters; // the reader's registry parameters (tavrel/config)

constexpr UCHAR EXT_TYPE_FDO = 1;
constexpr UCHAR EXT_TYPE_PDO = 2;

// Plug and Play state of a device object (DeviceState, PreviousState).
enum tav_device_state : LONG {
    NotStarted = 0,
    Stopped = 1,
    Working = 2,
    PendingStop = 3,
    PendingRemove = 4,
    SurpriseRemoved = 5,
    DeviceDisconnected = 6,
    Removed = 7,
    SSResume = 8,
};

// Device power state last set, as DEVICE_POWER_STATE numbers it.
constexpr LONG TAV_DEVICE_POWER_D0 = 1;

struct fdx {
    UCHAR ExtType; // EXT_TYPE_FDO
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT NextLowerDriver;
    PDEVICE_OBJECT PhysicalDeviceObject;
    LONG OpenHandleCount;
    LONG DeviceState; // tav_device_state
    LONG PreviousState;
    KSPIN_LOCK StateLock;

    PIRP CurrentIrp; // the request being executed
    KEVENT NotHoldIoEvent; // the I/O token: synchronization event

    // Request count: starts at 1 (the device's own reference). StopEvent is set while
    // no request is outstanding, RemoveEvent once the count reaches 0.
    LONG OutstandingIO;
    KSPIN_LOCK IoCountLock;
    KEVENT StopEvent;
    KEVENT RemoveEvent;
    LONG nPowerAction; // power requests in progress

    LONG DevPower; // device power state last set; TAV_DEVICE_POWER_D0 is D0

    struct cr* cr; // the chip context, from start to stop or removal
    Device_Parameters* CurrentPara; // the reader's parameters, from AddDevice to removal
    PCWSTR ParaRegPath;             // the parameters' chip key, set by the parameter loader
    UCHAR ParaDumpEnable;           // the loader writes every value it reads back to the chip key
    UCHAR InstanceNo;               // the reader's instance number (instance_numbers.h)
    USHORT VendorID, DeviceID, SubVendorID, SubSystemID; // the reader's PCI identity
    UCHAR LunCount; // LUNs the children cover (0 with a non-zero `pattern`)
    PUCHAR RegisterWindow; // the reader's mapped register window
    UCHAR RegisterWindowMapped;
    tr_pcie_xfer Xfer; // the data transfer shared by the transport, the ISR and the DPC
};

struct pdx {
    UCHAR ExtType; // EXT_TYPE_PDO
    PDEVICE_OBJECT ParentFdo;
    PDEVICE_OBJECT NextLowerDriver;
    PDEVICE_OBJECT PhysicalDeviceObject;
    LONG OpenHandleCount;
    LONG DeviceState; // tav_device_state
    LONG PreviousState;
    KSPIN_LOCK StateLock;

    UCHAR LunNo; // the LUN this child carries (0 to 7)
};

static_assert(offsetof(fdx, ExtType) == 0 && offsetof(pdx, ExtType) == 0, "ExtType comes first in both extensions");
static_assert(offsetof(fdx, DeviceState) == offsetof(pdx, DeviceState), "fdx and pdx begin alike");
static_assert(offsetof(fdx, StateLock) == offsetof(pdx, StateLock), "fdx and pdx begin alike");
