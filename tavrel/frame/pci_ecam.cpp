// The ECAM window: where a function's configuration page lies, and mapped register access.
#include "pci_config.h"

#include "trace.h"

// The MCFG allocation's base address is where bus 0 of its segment would be (the PCI
// Firmware standard's reading, which the platform's tables follow): bus b sits at
// base + (b << 20) whatever the allocation's start bus. The window decodes only the buses
// from the start bus to the end bus, so a function on any other bus has no page in it.
BOOLEAN tav_ecam_page_address(const fdx* fdx, UCHAR bus, UCHAR dev, UCHAR fn, PULONGLONG address)
{
    const tav_mcfg_entry& window = fdx->McfgEntry;
    if (!fdx->bMcfgEntry || bus < window.StartBus || bus > window.EndBus || dev > 31 || fn > 7) {
        return FALSE;
    }
    *address = window.McfgBaseAddr + (static_cast<ULONGLONG>(bus) << 20 | static_cast<ULONGLONG>(dev) << 15 |
                                      static_cast<ULONGLONG>(fn) << 12);
    return TRUE;
}

PUCHAR tav_map_io_space(ULONGLONG physical, ULONG length)
{
    PHYSICAL_ADDRESS address;
    address.QuadPart = static_cast<LONGLONG>(physical);
    return static_cast<PUCHAR>(MmMapIoSpace(address, length, MmNonCached));
}

void tav_unmap_io_space(PUCHAR mapping, ULONG length)
{
    if (mapping != NULL) {
        MmUnmapIoSpace(mapping, length);
    }
}

ULONG tav_mmio_read(PUCHAR mapping, ULONG offset, ULONG width)
{
    switch (width) {
    case 1:
        return READ_REGISTER_UCHAR(mapping + offset);
    case 2:
        return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(mapping + offset));
    default:
        return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(mapping + offset));
    }
}

void tav_mmio_write(PUCHAR mapping, ULONG offset, ULONG width, ULONG value)
{
    switch (width) {
    case 1:
        WRITE_REGISTER_UCHAR(mapping + offset, static_cast<UCHAR>(value));
        break;
    case 2:
        WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(mapping + offset), static_cast<USHORT>(value));
        break;
    default:
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(mapping + offset), value);
        break;
    }
}

void tav_mmio_access(PUCHAR mapping, ULONG offset, ULONG width, PULONG value, bool write)
{
    if (write) {
        tav_mmio_write(mapping, offset, width, *value);
    } else {
        *value = tav_mmio_read(mapping, offset, width);
    }
}

int tav_ecam_access(ULONGLONG page, ULONG offset, ULONG width, PULONG value, bool write)
{
    PUCHAR mapping = tav_map_io_space(page, TAV_CFG_SPACE_BYTES);
    if (mapping == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "MapPhyMem %#x failed \n", static_cast<ULONG>(page));
        return -1;
    }
    tav_mmio_access(mapping, offset, width, value, write);
    tav_unmap_io_space(mapping, TAV_CFG_SPACE_BYTES);
    return 0;
}
