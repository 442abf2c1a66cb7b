// The parent bridge (the root port or switch port above the reader) and the bridge's end
// of the reader's link power (ASPM). The bridge is another device's function, which the
// reader's bus interface cannot reach: its configuration space is reached through the
// ECAM window when it is known (and decodes the bridge's bus), otherwise through the
// legacy configuration ports 0xCF8/0xCFC. Start-up locates the bridge once; the core and
// the chip modules then read and change its Link Control through the routines below,
// and only while their option host_cfg_disable is clear. PASSIVE_LEVEL unless said.
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

struct cr;
struct transport;

// Class of a PCI-to-PCI bridge.
constexpr UCHAR TAV_PCI_CLASS_BRIDGE = 0x06;
constexpr UCHAR TAV_PCI_SUBCLASS_PCI_TO_PCI = 0x04;
// tav_get_pci_bridge_info: no function matches.
constexpr NTSTATUS TAV_STATUS_NO_BRIDGE = static_cast<NTSTATUS>(0xC0010006L);
// What is mapped of each function's ECAM page during the search, and kept of the
// bridge's page as HostCfgSpace.
constexpr ULONG TAV_HOST_CFG_SPACE_BYTES = 0x100;
// Secondary bus of tav_get_pci_bridge_info that any bridge matches.
constexpr UCHAR TAV_ANY_BUS = 0xFF;

// Start-up's search, in the reader's start work: with host_cfg_disable only the
// reader's own Link Control is read; otherwise the bridge whose secondary bus is the
// reader's bus is found, then both ends' Link Control. The status of the last step.
NTSTATUS tav_pcie_locate_parent_bridge(fdx* fdx);
// Releases the bridge's kept ECAM page (HostCfgSpace), with the hardware resources.
void tav_release_parent_bridge_page(fdx* fdx);
// The bridge not located: every location byte 0xFF, identifiers 0xFFFF (AddDevice, and
// before each search).
void tav_forget_parent_bridge(fdx* fdx);

// Scans bus 0 to 254 for the first function of the class whose secondary bus is
// `secondary` (TAV_ANY_BUS: any); its location and identifiers, or TAV_STATUS_NO_BRIDGE
// with the outputs 0xFF and 0xFFFF. Through the window, a matching bridge's 256-byte page
// is kept as HostCfgSpace when global_host_cfg_addr_en asks for it.
NTSTATUS tav_get_pci_bridge_info(fdx* fdx, UCHAR base_class, UCHAR sub_class, UCHAR secondary, PUCHAR bus,
                                 PUCHAR dev, PUCHAR fn, PUSHORT vendor_id, PUSHORT device_id);
// The bridge's PCI Express capability and its Link Control low byte, kept in
// pciBridgePCIeHdrOffset and pciBridgeLinkCtrlReg; STATUS_UNSUCCESSFUL when the bridge
// or its capability was not found.
NTSTATUS tav_get_bridge_link_control_field(fdx* fdx);
// The reader's own Link Control low byte (linkCtrlReg, traced only) through its bus
// interface; STATUS_UNSUCCESSFUL when it cannot be read.
NTSTATUS tav_get_dev_link_ctl_field(fdx* fdx);

// One byte of the bridge's configuration space: 0, or -1 (no context, the bridge not
// located, a page that cannot be mapped, an offset out of reach). The window serves it
// only when rwcfg_mm_mode is set as well.
int cr_read_host_config_byte(cr* cr, ULONG offset, PUCHAR value);
// Offset of capability `id` in the bridge's list; pciBridgePCIeHdrOffset when the bridge
// was not located or lacks it.
ULONG tav_pci_find_host_capability(cr* cr, UCHAR id);

// The bridge's Link Control low byte into *value (untouched when the reader or the bridge
// was not located, or the register cannot be read).
void tav_get_host_aspm(transport* tr, PUCHAR value);
// The bridge's ASPM control (Link Control bits 1:0) := aspm & 3; its other bits stay as
// they are now. Nothing when the reader or the bridge was not located.
void tav_set_host_aspm(transport* tr, UCHAR aspm);
// The bridge's ASPM control := 0, other bits kept; nothing when the bridge is unknown.
void tav_disable_host_aspm(transport* tr);

// Configuration access of a function other than the reader (parent_bridge_access.cpp).

// One access of 1, 2 or 4 bytes to the located bridge: through its ECAM page when
// `window` (the kept page, or a page mapped for the access and released after it),
// through the configuration ports otherwise. -1 when the page is missing, the bridge was
// not located, or the offset with the width is out of the path's reach (the kept page's
// and the ports' 256 bytes, the 4 KiB of a mapped page).
int tav_bridge_config_read(fdx* fdx, bool window, ULONG offset, ULONG width, PULONG value);
int tav_bridge_config_write(fdx* fdx, bool window, ULONG offset, ULONG width, ULONG value);
// Offset of capability `id` in the located bridge's list, 0 when it lacks it or the list
// cannot be read (parent_bridge.cpp).
ULONG tav_bridge_find_capability(fdx* fdx, UCHAR id);
// Whether the bridge's accesses go through the window: it was found and decodes the
// bridge's bus (and, when `need_rwcfg`, the parameters route accesses through it).
bool tav_bridge_uses_window(const fdx* fdx, bool need_rwcfg);

// The legacy configuration mechanism: the address dword to 0xCF8, the data at
// 0xCFC + (offset & 3). Offsets below 0x100 whose access fits in the data dword only;
// FALSE for anything else. The two accesses are one step for this driver's callers
// (any IRQL up to DISPATCH_LEVEL).
BOOLEAN tav_port_config_read(UCHAR bus, UCHAR dev, UCHAR fn, ULONG offset, ULONG width, PULONG value);
BOOLEAN tav_port_config_write(UCHAR bus, UCHAR dev, UCHAR fn, ULONG offset, ULONG width, ULONG value);
