// The bridge's end of the reader's link: its configuration bytes for the chips, its
// capabilities, and its ASPM control.
#include "../core/cr.h"
#include "../core/transport.h"
#include "parent_bridge.h"
#include "pci_config.h"
#include "trace.h"

namespace {

constexpr ULONG PCIE_LINK_CONTROL = 0x10;
constexpr UCHAR LINK_CONTROL_ASPM = 0x03;

bool bridge_unknown(const fdx* f)
{
    return f->pciBridgeBusNum == 0xFF && f->pciBridgeDevNum == 0xFF && f->pciBridgeFuncNum == 0xFF;
}

bool reader_unknown(const fdx* f)
{
    return f->busNum == 0xFF && f->devNum == 0xFF && f->funcNum == 0xFF;
}

fdx* reader_of(transport* tr)
{
    return tr != NULL && tr->cr != NULL ? tr->cr->fdx : NULL;
}

// Where the ASPM routines may act: both ends of the link located.
fdx* link_of(transport* tr)
{
    fdx* f = reader_of(tr);
    if (f == NULL) {
        return NULL;
    }
    if (reader_unknown(f) || bridge_unknown(f)) {
        TAV_TRACE(TAV_DBG_PCICFG, "cannot find the Bus of PCI,do nothing \n");
        return NULL;
    }
    return f;
}

ULONG link_control_offset(const fdx* f)
{
    return (f->pciBridgePCIeHdrOffset + PCIE_LINK_CONTROL) & ~3u;
}

// Link Control bits 1:0 := aspm; the other bits as the register holds them now, so that
// what the system changed there since start-up stays.
void write_aspm(fdx* f, UCHAR aspm)
{
    const bool window = tav_bridge_uses_window(f, false);
    const ULONG offset = link_control_offset(f);
    ULONG now = 0;
    if (tav_bridge_config_read(f, window, offset, 1, &now) != 0) {
        return;
    }
    const ULONG value = (now & ~static_cast<ULONG>(LINK_CONTROL_ASPM)) | (aspm & LINK_CONTROL_ASPM);
    if (tav_bridge_config_write(f, window, offset, 1, value) != 0) {
        return;
    }
    TAV_TRACE(TAV_DBG_PCICFG, "PciBridge BusNumber[%x], DevNumbe[%x], FuncNumber[%x], Write reg[0x%x] = 0x%x\n",
              f->pciBridgeBusNum, f->pciBridgeDevNum, f->pciBridgeFuncNum, offset, value);
}

} // namespace

int cr_read_host_config_byte(cr* cr, ULONG offset, PUCHAR value)
{
    if (cr == NULL || value == NULL || cr->fdx == NULL) {
        return -1;
    }
    fdx* f = cr->fdx;
    const bool window = tav_bridge_uses_window(f, true);
    if (window) {
        TAV_TRACE(TAV_DBG_PCICFG, "Read configure through MMIO \n");
    }
    ULONG data = 0;
    const int result = tav_bridge_config_read(f, window, offset, 1, &data);
    if (result == 0) {
        *value = static_cast<UCHAR>(data);
    }
    return result;
}

ULONG tav_pci_find_host_capability(cr* cr, UCHAR id)
{
    fdx* f = cr->fdx;
    if (bridge_unknown(f)) {
        TAV_TRACE(TAV_DBG_PCICFG, "fail to find PCIe Capability\n");
        return f->pciBridgePCIeHdrOffset;
    }
    const ULONG offset = tav_bridge_find_capability(f, id);
    if (offset == 0) {
        TAV_TRACE(TAV_DBG_PCICFG, "Cannot Find PCIe Capability\n");
        return f->pciBridgePCIeHdrOffset;
    }
    return offset;
}

void tav_get_host_aspm(transport* tr, PUCHAR value)
{
    fdx* f = link_of(tr);
    if (f == NULL) {
        return;
    }
    const ULONG offset = link_control_offset(f);
    ULONG data = 0;
    if (tav_bridge_config_read(f, tav_bridge_uses_window(f, false), offset, 1, &data) != 0) {
        return;
    }
    *value = static_cast<UCHAR>(data);
    TAV_TRACE(TAV_DBG_PCICFG, "PciBridge BusNumber[%x], DevNumbe[%x], FuncNumber[%x], Write reg[0x%x] = 0x%x\n",
              f->pciBridgeBusNum, f->pciBridgeDevNum, f->pciBridgeFuncNum, offset, data);
}

// Only the ASPM field is ever changed: a value above 3 would otherwise reach Link Disable
// (bit 4) and take the reader off the bus.
void tav_set_host_aspm(transport* tr, UCHAR aspm)
{
    fdx* f = link_of(tr);
    if (f != NULL) {
        write_aspm(f, aspm);
    }
}

void tav_disable_host_aspm(transport* tr)
{
    fdx* f = reader_of(tr);
    if (f == NULL) {
        return;
    }
    if (f->pciBridgeVendorId == 0xFFFF) {
        TAV_TRACE(TAV_DBG_PCICFG, "recognize the Bus of PCI(Bridge) as UNKNOWN, do nothing \n");
        return;
    }
    f = link_of(tr);
    if (f != NULL) {
        write_aspm(f, 0);
    }
}
