// The reader's own PCI configuration space, as the core and the chip modules reach it:
// through the PCI bus driver's standard bus interface, or, when the parameters ask for it
// (rwcfg_mm_mode) and the ECAM window was found at AddDevice, through the reader's 4 KiB
// page of that window, mapped for the one access. Also the pieces of the ECAM window that
// the parent bridge's access (parent_bridge.h) shares. PASSIVE_LEVEL.
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

struct cr;

// Bytes of one function's configuration space, and of its page in the ECAM window.
constexpr ULONG TAV_CFG_SPACE_BYTES = 0x1000;

// Offset the capabilities are looked for at when the list cannot be read.
constexpr ULONG TAV_PCI_CAP_UNKNOWN = 0x70;

// The header type byte of the configuration header (bit 7: PCI_MULTIFUNCTION).
constexpr ULONG TAV_PCI_HEADER_TYPE = 0x0E;

// Registers of the PCI Express capability, from its start, and their fields.
constexpr ULONG TAV_PCIE_DEVICE_CONTROL = 0x08;
constexpr ULONG TAV_PCIE_LINK_CONTROL = 0x10;
// Device Control: Max_Read_Request_Size, 128 << code bytes.
constexpr USHORT TAV_PCIE_DEVCTL_MAX_READ_REQ = 0x7000;
constexpr ULONG TAV_PCIE_DEVCTL_MAX_READ_REQ_SHIFT = 12;
constexpr UCHAR TAV_PCIE_MAX_READ_REQ_1024 = 3;
constexpr UCHAR TAV_PCIE_MAX_READ_REQ_4096 = 5;
// Link Control: ASPM Control (bit 0 L0s, bit 1 L1).
constexpr UCHAR TAV_PCIE_LINK_CONTROL_ASPM = 0x03;

// One access of 1, 2 or 4 bytes at `offset` of the reader's configuration space: 0, or -1
// when it failed (a short answer of the bus interface, a window page that could not be
// mapped, no chip context). An access that would reach past the 4 KiB of the function's
// configuration space is refused with -1 and touches nothing.
int cr_read_config_byte(cr* cr, ULONG offset, PUCHAR value);
int cr_read_config_word(cr* cr, ULONG offset, PUSHORT value);
int cr_write_config_byte(cr* cr, ULONG offset, UCHAR value);
int cr_write_config_word(cr* cr, ULONG offset, USHORT value);

// The dword at `offset`, by the same path choice, for the runtime-D3 settings the firmware
// programmed: 0, or 1 when it could not be read (*value is then 0).
int tav_cr_rd_cfg32(fdx* fdx, ULONG offset, PULONG value);

// Offset of capability `id` in the reader's list, always read through the bus interface;
// 0 when the list ends without it; TAV_PCI_CAP_UNKNOWN when the list cannot be read (no
// chip context, the device not accessible, a short header, no capability list).
ULONG tav_pci_find_capability(cr* cr, UCHAR id);

// Reads `width` (1 or 2) bytes of a configuration space at `offset` into *value; FALSE
// when the read failed.
typedef BOOLEAN (*tav_cfg_reader)(PVOID context, ULONG offset, ULONG width, PULONG value);

// Walks a capability list from the pointer `first`: the offset of capability `id`, or 0.
// Pointers have their two low bits cleared; the walk ends at a pointer into the header
// (below 0x40), at a failed read, and after 48 capabilities (all that fit in 256 bytes),
// so a list that loops back on itself ends too.
ULONG tav_walk_capabilities(tav_cfg_reader read, PVOID context, ULONG first, UCHAR id);

// ECAM window.

// The physical address of a function's configuration page in the ECAM window, when the
// window was found (bMcfgEntry) and decodes that bus; FALSE otherwise.
BOOLEAN tav_ecam_page_address(const fdx* fdx, UCHAR bus, UCHAR dev, UCHAR fn, PULONGLONG address);

// Maps `length` bytes of physical memory non-cached (NULL on failure), and releases such a
// mapping. Registers in it are reached only through tav_mmio_read and tav_mmio_write.
PUCHAR tav_map_io_space(ULONGLONG physical, ULONG length);
void tav_unmap_io_space(PUCHAR mapping, ULONG length);

// One register access of 1, 2 or 4 bytes at `offset` of a mapping.
ULONG tav_mmio_read(PUCHAR mapping, ULONG offset, ULONG width);
void tav_mmio_write(PUCHAR mapping, ULONG offset, ULONG width, ULONG value);
// Either of them: *value is written to the register, or receives it.
void tav_mmio_access(PUCHAR mapping, ULONG offset, ULONG width, PULONG value, bool write);

// One access of 1, 2 or 4 bytes at `offset` of the configuration page at `page`, mapped for
// the access and released after it: 0, or -1 when the page could not be mapped.
int tav_ecam_access(ULONGLONG page, ULONG offset, ULONG width, PULONG value, bool write);
