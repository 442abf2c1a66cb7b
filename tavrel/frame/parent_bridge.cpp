// Locating the parent bridge at start-up, and the Link Control of both ends of the link.
#include "parent_bridge.h"

#include "pci_config.h"
#include "trace.h"

namespace {

// Finds the bridge above the reader by scanning configuration space, then reads the low byte of
// Link Control at both ends of the link. The scan reads a function through a mapped ECAM page or
// the ports and stops at the first match, whose location goes into the device extension. Later
// bridge reads depend on that location, so the search has to run before them. Both ends share
// tav_walk_capabilities; read_bridge and read_reader are the callbacks that hide how each end is
// reached.
constexpr ULONG CFG_IDS = 0x00;
constexpr ULONG CFG_CLASS = 0x08;
constexpr ULONG CFG_HEADER_DWORD = 0x0C;
constexpr ULONG HEADER_MULTI_FUNCTION = 1u << 23; // header type bit 7, in the dword at 0x0C
constexpr ULONG CFG_BUS_NUMBERS = 0x18;
constexpr ULONG CFG_CAP_POINTER = 0x34;
constexpr ULONG CFG_HEADER_BYTES = 64;
constexpr UCHAR CAP_PCI_EXPRESS = 0x10;
// Relative to the start of the PCI Express capability, not to configuration space: a capability at
// 0x40 puts Link Control at 0x50.
constexpr ULONG PCIE_LINK_CONTROL = 0x10;
constexpr UCHAR LAST_SCANNED_BUS = 254;

// One function's configuration space during the scan: its first 256 bytes mapped from
// the window when the window decodes its bus, otherwise the configuration ports.
struct scanned_function {
    UCHAR bus, dev, fn;
    PUCHAR page; // NULL: through the ports

    ULONG read32(ULONG offset) const
    {
        if (page != NULL) {
            return tav_mmio_read(page, offset, 4);
        }
        // Starts as all ones so that a refused port read looks like an absent function to the
        // scan.
        ULONG value = 0xFFFFFFFF;
        tav_port_config_read(bus, dev, fn, offset, 4, &value);
        return value;
    }
};

// Maps the function's page when the window decodes its bus; FALSE when the mapping failed.
bool open_function(const fdx* f, scanned_function* function)
{
    function->page = NULL;
    ULONGLONG page = 0;
    // A bus outside the window is not a failure: page stays NULL and read32 falls back to the
    // ports. FALSE is left for a page that should have been mapped and was not.
    if (!tav_ecam_page_address(f, function->bus, function->dev, function->fn, &page)) {
        return true;
    }
    function->page = tav_map_io_space(page, TAV_HOST_CFG_SPACE_BYTES);
    return function->page != NULL;
}

// Keeps the matching bridge's page as HostCfgSpace when the parameters ask for it.
void keep_or_close(fdx* f, scanned_function* function, bool match)
{
    if (function->page == NULL) {
        return;
    }
    if (match && f->CurrentPara->global_host_cfg_addr_en) {
        // A page kept by an earlier search is unmapped first; overwriting the pointer would leak
        // that mapping.
        tav_release_parent_bridge_page(f);
        f->HostCfgSpace = function->page;
        TAV_TRACE(TAV_DBG_PCICFG, "Save host configure space 0x%p \n", f->HostCfgSpace);
    } else {
        tav_unmap_io_space(function->page, TAV_HOST_CFG_SPACE_BYTES);
    }
    // The mapping now belongs to HostCfgSpace or is gone, so the scan must not read through this
    // function again.
    function->page = NULL;
}

PCSTR path_name(bool window) { return window ? "MMCFG" : "IO"; }

// Callback for tav_walk_capabilities. It turns the 0 or -1 of tav_bridge_config_read into TRUE or
// FALSE and picks the path anew on each call.
BOOLEAN read_bridge(PVOID context, ULONG offset, ULONG width, PULONG value)
{
    fdx* f = static_cast<fdx*>(context);
    return tav_bridge_config_read(f, tav_bridge_uses_window(f, false), offset, width, value) == 0;
}

// The same callback for the reader itself. GetBusData returns the number of bytes it delivered, so
// a short read counts as a failure. The value is cleared first because a read of width 1 fills
// only the low byte of the ULONG.
BOOLEAN read_reader(PVOID context, ULONG offset, ULONG width, PULONG value)
{
    const fdx* f = static_cast<const fdx*>(context);
    *value = 0;
    return f->BusInterface.GetBusData(f->BusInterface.Context, PCI_WHICHSPACE_CONFIG, value, offset, width) == width;
}

} // namespace

// All three location bytes at 0xFF together mean "not located". No real function collides with
// that, since device numbers end at 31 and function numbers at 7.
void tav_forget_parent_bridge(fdx* fdx)
{
    fdx->pciBridgeBusNum = 0xFF;
    fdx->pciBridgeDevNum = 0xFF;
    fdx->pciBridgeFuncNum = 0xFF;
    fdx->pciBridgeVendorId = 0xFFFF;
    fdx->pciBridgeDeviceId = 0xFFFF;
}

NTSTATUS tav_get_pci_bridge_info(fdx* fdx, UCHAR base_class, UCHAR sub_class, UCHAR secondary, PUCHAR bus,
                                 PUCHAR dev, PUCHAR fn, PUSHORT vendor_id, PUSHORT device_id)
{
    *bus = *dev = *fn = 0xFF;
    *vendor_id = *device_id = 0xFFFF;
    // Bus 255 is left out, so a bridge that is found never has 0xFF as its bus number.
    for (ULONG b = 0; b <= LAST_SCANNED_BUS; ++b) {
        for (UCHAR d = 0; d < 32; ++d) {
            for (UCHAR n = 0; n < 8; ++n) {
                scanned_function function = {static_cast<UCHAR>(b), d, n, NULL};
                if (!open_function(fdx, &function)) {
                    // Only this function is skipped when its page cannot be mapped; the scan goes
                    // on with the next function number.
                    continue;
                }
                // The vendor is the low half and the device the high half. A vendor of 0xFFFF is
                // what a read of an empty location returns.
                const ULONG ids = function.read32(CFG_IDS);
                const bool absent = (ids & 0xFFFF) == 0xFFFF;
                // The multi-function bit is only looked at in function 0, which decides whether
                // functions 1 to 7 are probed at all.
                const bool single =
                    !absent && n == 0 && !(function.read32(CFG_HEADER_DWORD) & HEADER_MULTI_FUNCTION);
                const ULONG klass = absent ? 0 : function.read32(CFG_CLASS);
                const ULONG buses = absent ? 0 : function.read32(CFG_BUS_NUMBERS);
                // With a class dword of 0x06040000 the base class is 0x06 and the subclass 0x04.
                // The secondary bus is byte 1 of the dword at 0x18, so 0x00020100 matches a reader
                // on bus 1. The class test has to accompany the bus test, because in an ordinary
                // device's header the same dword is a base address register.
                const bool match = !absent && (klass >> 24) == base_class && ((klass >> 16) & 0xFF) == sub_class &&
                                   (secondary == TAV_ANY_BUS || ((buses >> 8) & 0xFF) == secondary);
                // Ends the use of the mapped page, so every register needed from it has been read
                // above.
                keep_or_close(fdx, &function, match);
                if (match) {
                    *bus = static_cast<UCHAR>(b);
                    *dev = d;
                    *fn = n;
                    *vendor_id = static_cast<USHORT>(ids);
                    *device_id = static_cast<USHORT>(ids >> 16);
                    TAV_TRACE(TAV_DBG_PCICFG, "Find Device(%X:%X)  bus=%d dev=%d, func=%d\n", *vendor_id, *device_id,
                              *bus, *dev, *fn);
                    return STATUS_SUCCESS;
                }
                // An absent function 0 is an empty slot; a single-function device has no more.
                if (absent && n == 0) {
                    // Leaves the function loop only; the scan continues with the next device. An
                    // absent function above 0 does not end the loop, because function numbers may
                    // have gaps.
                    break;
                }
                if (single) {
                    TAV_TRACE(TAV_DBG_PCICFG, "Single Function Device: bus = %#x, dev = %#x, func=%#x\n", b, d, n);
                    break;
                }
            }
        }
    }
    TAV_TRACE(TAV_DBG_PCICFG, "Cannot Find PciBridge for Device \n");
    return TAV_STATUS_NO_BRIDGE;
}

NTSTATUS tav_get_bridge_link_control_field(fdx* fdx)
{
    // Without a location there is nothing to address, and both stored fields keep their previous
    // values.
    if (fdx->pciBridgeBusNum == 0xFF && fdx->pciBridgeDevNum == 0xFF && fdx->pciBridgeFuncNum == 0xFF) {
        TAV_TRACE(TAV_DBG_PCICFG, "fail to find PCIe Capability\n");
        return STATUS_UNSUCCESSFUL;
    }
    const bool window = tav_bridge_uses_window(fdx, false);
    const ULONG cap = tav_bridge_find_capability(fdx, CAP_PCI_EXPRESS);
    ULONG link = 0;
    // A capability offset of 0 means not found and is tested first; otherwise the read would land
    // at 0x10 in the ordinary header.
    if (cap == 0 || tav_bridge_config_read(fdx, window, cap + PCIE_LINK_CONTROL, 1, &link) != 0) {
        TAV_TRACE(TAV_DBG_PCICFG, "Cannot Find PCIe Capability\n");
        return STATUS_UNSUCCESSFUL;
    }
    TAV_TRACE(TAV_DBG_PCICFG, "LinkCtrlReg - Config from %s 0x%x\n", path_name(window), link);
    // Both fields are stored only after both lookups succeeded, so the offset and the register
    // byte belong together. The ASPM routines build their register address from this offset.
    fdx->pciBridgePCIeHdrOffset = static_cast<UCHAR>(cap);
    fdx->pciBridgeLinkCtrlReg = static_cast<UCHAR>(link);
    TAV_TRACE(TAV_DBG_PCICFG, "pciBridgePCIeHdrOffset 0x%x, pciBridgeLinkCtrlReg 0x%x\n", fdx->pciBridgePCIeHdrOffset,
              fdx->pciBridgeLinkCtrlReg);
    return STATUS_SUCCESS;
}

ULONG tav_bridge_find_capability(fdx* fdx, UCHAR id)
{
    const bool window = tav_bridge_uses_window(fdx, false);
    ULONG first = 0;
    // A failed read of the list pointer is reported as 0, the same answer as a capability that is
    // not in the list.
    if (tav_bridge_config_read(fdx, window, CFG_CAP_POINTER, 1, &first) != 0) {
        return 0;
    }
    TAV_TRACE(TAV_DBG_PCICFG, "CapabilityOffset - Config from %s 0x%x\n", path_name(window), first);
    return tav_walk_capabilities(read_bridge, fdx, first, id);
}

NTSTATUS tav_get_dev_link_ctl_field(fdx* fdx)
{
    UCHAR header[CFG_HEADER_BYTES];
    // One call fetches the 64-byte header, which contains the list pointer at 0x34. Anything short
    // of the full 64 bytes is refused, since the pointer might not have been delivered.
    const ULONG got =
        fdx->BusInterface.GetBusData(fdx->BusInterface.Context, PCI_WHICHSPACE_CONFIG, header, 0, sizeof(header));
    if (got != sizeof(header)) {
        TAV_TRACE(TAV_DBG_PCICFG, "Get PCI_COMMON_CONFIG fail, ulResult=%d\n", got);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG cap = tav_walk_capabilities(read_reader, fdx, header[CFG_CAP_POINTER], CAP_PCI_EXPRESS);
    ULONG link = 0;
    if (cap == 0 || !read_reader(fdx, cap + PCIE_LINK_CONTROL, 1, &link)) {
        TAV_TRACE(TAV_DBG_PCICFG, "Get linkCtrlReg fail, ulResult=%d\n", 0);
        return STATUS_UNSUCCESSFUL;
    }
    fdx->linkCtrlReg = static_cast<UCHAR>(link);
    TAV_TRACE(TAV_DBG_PCICFG, "linkCtrlReg 0x%x\n", fdx->linkCtrlReg);
    return STATUS_SUCCESS;
}

NTSTATUS tav_pcie_locate_parent_bridge(fdx* fdx)
{
    // Returns before the scan, so the bridge fields and HostCfgSpace are left as they were.
    if (fdx->CurrentPara->host_cfg_disable) {
        return tav_get_dev_link_ctl_field(fdx);
    }
    // The outputs are the extension's own fields. The search resets them to 0xFF and 0xFFFF before
    // scanning, so after a failure later bridge accesses see "not located".
    NTSTATUS status =
        tav_get_pci_bridge_info(fdx, TAV_PCI_CLASS_BRIDGE, TAV_PCI_SUBCLASS_PCI_TO_PCI, fdx->busNum,
                                &fdx->pciBridgeBusNum, &fdx->pciBridgeDevNum, &fdx->pciBridgeFuncNum,
                                &fdx->pciBridgeVendorId, &fdx->pciBridgeDeviceId);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_ERROR, "tav_get_pci_bridge_info fail with 0x%x \n", static_cast<unsigned>(status));
        return status;
    }
    TAV_TRACE(TAV_DBG_TRANSPORT,
              "tav_get_pci_bridge_info ok, pciBridgeBusNum %i, pciBridgeDevNum %i, pciBridgeFuncNum %i,"
              "pciBridgeVendorId 0x%x,pciBridgeDeviceId 0x%x \n",
              fdx->pciBridgeBusNum, fdx->pciBridgeDevNum, fdx->pciBridgeFuncNum, fdx->pciBridgeVendorId,
              fdx->pciBridgeDeviceId);
    // The result is dropped on purpose of order only: the bridge's Link Control is read even when
    // the reader's own could not be, and it alone decides the returned status.
    tav_get_dev_link_ctl_field(fdx);
    return tav_get_bridge_link_control_field(fdx);
}

void tav_release_parent_bridge_page(fdx* fdx)
{
    if (fdx->HostCfgSpace != NULL) {
        TAV_TRACE(TAV_DBG_TRANSPORT, "Unmap host configure space 0x%p \n", fdx->HostCfgSpace);
        tav_unmap_io_space(fdx->HostCfgSpace, TAV_HOST_CFG_SPACE_BYTES);
        // Clearing the pointer makes a second call harmless and lets window_access refuse an
        // access instead of touching an unmapped page.
        fdx->HostCfgSpace = NULL;
    }
}
