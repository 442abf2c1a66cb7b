// Configuration access of the parent bridge: its ECAM page, or the legacy configuration
// ports.
#include "parent_bridge.h"
#include "pci_config.h"
#include "trace.h"

namespace {

// Carries one configuration access to the parent bridge, over its ECAM page or over the port pair
// 0xCF8/0xCFC. Reads and writes share a single path, told apart by a flag, and bridge_access picks
// the route from the caller's `window` argument. Callers normally get that argument from
// tav_bridge_uses_window. The port route holds a spin lock across its two steps, because the
// address written first decides what the data access reaches.
constexpr ULONG CONFIG_ADDRESS_PORT = 0xCF8;
constexpr ULONG CONFIG_DATA_PORT = 0xCFC;
constexpr ULONG CONFIG_ENABLE = 0x80000000;
// The ports reach the first 256 bytes: offset bits above 7 would land in the function
// number of the address dword.
constexpr ULONG PORT_REACH = 0x100;

// Our own address-then-data pairs never interleave. The system's own users of the ports
// take their own lock, which a driver cannot share.
KSPIN_LOCK port_lock; // zero: a free spin lock

// The port access routines take the port number in the form of a pointer; it is not a memory
// address.
PUCHAR port(ULONG address) { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(address)); }

bool port_reachable(ULONG offset, ULONG width)
{
    // One address selects one dword, so an access may not cross into the next. Offset 0x52 with
    // width 2 fits (2 + 2 = 4); offset 0x53 with width 2 does not (3 + 2 = 5).
    return offset < PORT_REACH && (offset & 3) + width <= 4;
}

void select(UCHAR bus, UCHAR dev, UCHAR fn, ULONG offset)
{
    // Bus 2, device 3, function 1, offset 0x52 gives 0x80021950. The low two offset bits are
    // dropped here and select the byte lane at the data port instead.
    const ULONG address = CONFIG_ENABLE | static_cast<ULONG>(bus) << 16 | static_cast<ULONG>(dev & 0x1F) << 11 |
                          static_cast<ULONG>(fn & 7) << 8 | (offset & 0xFC);
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(port(CONFIG_ADDRESS_PORT)), address);
}

// The address dword, then the data access, as one step.
BOOLEAN port_access(UCHAR bus, UCHAR dev, UCHAR fn, ULONG offset, ULONG width, PULONG value, bool write)
{
    if (!port_reachable(offset, width)) {
        return FALSE;
    }
    // Offset 0x52 uses port 0xCFE, the third byte of the data dword.
    const PUCHAR data = port(CONFIG_DATA_PORT + (offset & 3));
    KIRQL irql;
    KeAcquireSpinLock(&port_lock, &irql);
    select(bus, dev, fn, offset);
    // The access keeps the caller's width, so a write of one byte leaves the neighbouring
    // registers of the same dword alone.
    switch (width) {
    case 1:
        if (write) {
            WRITE_PORT_UCHAR(data, static_cast<UCHAR>(*value));
        } else {
            *value = READ_PORT_UCHAR(data);
        }
        break;
    case 2:
        if (write) {
            WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(data), static_cast<USHORT>(*value));
        } else {
            *value = READ_PORT_USHORT(reinterpret_cast<PUSHORT>(data));
        }
        break;
    default:
        if (write) {
            WRITE_PORT_ULONG(reinterpret_cast<PULONG>(data), *value);
        } else {
            *value = READ_PORT_ULONG(reinterpret_cast<PULONG>(data));
        }
        break;
    }
    KeReleaseSpinLock(&port_lock, irql);
    return TRUE;
}

bool located(const fdx* f)
{
    // One byte other than 0xFF is enough, as bus, device or function may each legitimately be 0.
    return f->pciBridgeBusNum != 0xFF || f->pciBridgeDevNum != 0xFF || f->pciBridgeFuncNum != 0xFF;
}

bool in_reach(ULONG offset, ULONG width, ULONG reach)
{
    // Written as a subtraction so that a huge offset cannot wrap: 0xFFFFFFFF + 4 would come out as
    // 3. The first test keeps the subtraction itself from going below zero. With a reach of 0x100,
    // offset 0xFE allows width 2 but not 4.
    return offset < reach && reach - offset >= width;
}

int window_access(fdx* f, ULONG offset, ULONG width, PULONG value, bool write)
{
    // With this option set, only the page kept by the search is used. If there is none the access
    // fails; it neither maps a page nor turns to the ports.
    if (f->CurrentPara->global_host_cfg_addr_en) {
        if (f->HostCfgSpace == NULL) {
            TAV_TRACE(TAV_DBG_PCICFG, "MapPhyMem failed \n");
            return -1;
        }
        if (!in_reach(offset, width, TAV_HOST_CFG_SPACE_BYTES)) {
            return -1;
        }
        tav_mmio_access(f->HostCfgSpace, offset, width, value, write);
        return 0;
    }
    ULONGLONG page = 0;
    if (!in_reach(offset, width, TAV_CFG_SPACE_BYTES) ||
        !tav_ecam_page_address(f, f->pciBridgeBusNum, f->pciBridgeDevNum, f->pciBridgeFuncNum, &page)) {
        return -1;
    }
    return tav_ecam_access(page, offset, width, value, write);
}

int bridge_access(fdx* f, bool window, ULONG offset, ULONG width, PULONG value, bool write)
{
    // Has to come first: the port path masks device and function, so the 0xFF markers would turn
    // into device 31, function 7 on bus 255.
    if (!located(f)) {
        return -1;
    }
    if (window) {
        return window_access(f, offset, width, value, write);
    }
    const BOOLEAN done = write ? tav_port_config_write(f->pciBridgeBusNum, f->pciBridgeDevNum, f->pciBridgeFuncNum,
                                                       offset, width, *value)
                               : tav_port_config_read(f->pciBridgeBusNum, f->pciBridgeDevNum, f->pciBridgeFuncNum,
                                                      offset, width, value);
    return done ? 0 : -1;
}

} // namespace

BOOLEAN tav_port_config_read(UCHAR bus, UCHAR dev, UCHAR fn, ULONG offset, ULONG width, PULONG value)
{
    return port_access(bus, dev, fn, offset, width, value, false);
}

BOOLEAN tav_port_config_write(UCHAR bus, UCHAR dev, UCHAR fn, ULONG offset, ULONG width, ULONG value)
{
    return port_access(bus, dev, fn, offset, width, &value, true);
}

bool tav_bridge_uses_window(const fdx* fdx, bool need_rwcfg)
{
    ULONGLONG page = 0;
    // The page address is discarded; only whether the window covers the bridge's bus matters here.
    return (!need_rwcfg || fdx->CurrentPara->rwcfg_mm_mode != 0) &&
           tav_ecam_page_address(fdx, fdx->pciBridgeBusNum, fdx->pciBridgeDevNum, fdx->pciBridgeFuncNum, &page);
}

int tav_bridge_config_read(fdx* fdx, bool window, ULONG offset, ULONG width, PULONG value)
{
    // The caller's value is written even on failure, and is then 0, so the result has to be
    // checked before the value is believed.
    ULONG data = 0;
    const int result = bridge_access(fdx, window, offset, width, &data, false);
    *value = data;
    return result;
}

int tav_bridge_config_write(fdx* fdx, bool window, ULONG offset, ULONG width, ULONG value)
{
    return bridge_access(fdx, window, offset, width, &value, true);
}
