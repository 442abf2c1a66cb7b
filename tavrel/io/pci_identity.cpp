// The reader's PCI identity, read once from its configuration header at AddDevice.
#include "bus_interfaces.h"

#include "../frame/trace.h"

// Reads 256 bytes of PCI configuration space through the bus interface and copies the identity
// fields into the device extension. BusInterface must be filled in before the call. On a short
// read the function fails and the identity fields keep their earlier values.
NTSTATUS tav_pcie_get_dev_info(fdx* fdx)
{
    TAV_TRACE(TAV_DBG_ENTRY, "-> %s\n", __func__);
    UCHAR header[256];
    RtlZeroMemory(header, sizeof(header));
    const ULONG read = fdx->BusInterface.GetBusData(fdx->BusInterface.Context, PCI_WHICHSPACE_CONFIG, header, 0,
                                                    sizeof(header));
    NTSTATUS status = STATUS_SUCCESS;
    if (read != sizeof(header)) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_pcie_get_dev_info, bytesRead(%i) != sizeof(PCI_COMMON_CONFIG)(%i)\n",
                  static_cast<int>(read), static_cast<int>(sizeof(header)));
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        // Configuration space is little-endian, so the byte at the lower offset is the low half:
        // 34 12 gives 0x1234.
        auto word = [&](ULONG offset) { return static_cast<USHORT>(header[offset] | header[offset + 1] << 8); };
        fdx->VendorID = word(0);
        fdx->DeviceID = word(2);
        fdx->RevisionID = header[8];
        fdx->ProgIf = header[9];
        fdx->SubClass = header[10];
        fdx->BaseClass = header[11];
        // Offsets 44 and 46 (0x2C and 0x2E) hold the subsystem IDs in a type 0 header.
        fdx->SubVendorID = word(44);
        fdx->SubSystemID = word(46);
        TAV_TRACE(TAV_DBG_TRANSPORT, "VID is 0x%x, PID is 0x%x\n", fdx->VendorID, fdx->DeviceID);
        TAV_TRACE(TAV_DBG_TRANSPORT, "BaseClass is 0x%x, SubClass is 0x%x\n", fdx->BaseClass, fdx->SubClass);
        TAV_TRACE(TAV_DBG_TRANSPORT, "SSVID is 0x%x, SSDID is 0x%x\n", fdx->SubVendorID, fdx->SubSystemID);
    }
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s, ret = 0x%x\n", __func__, static_cast<unsigned>(status));
    return status;
}
