// Configuration space of the reader and of its root port: the legacy
// configuration ports 0xCF8/0xCFC (always under the config-port spin lock,
// so that the address and data accesses of different callers never
// interleave), and read-config and write-config requests sent to a device
// object or to the top of its stack (PASSIVE_LEVEL).
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

// Standard configuration offsets the driver uses.
namespace pcicfg {
constexpr ULONG CAP_POINTER = 0x34;
constexpr UCHAR CAP_ID_PCIE = 0x10;
constexpr ULONG PCIE_LINK_CAP = 0x0C, PCIE_LINK_CTL = 0x10, PCIE_DEV_CAP_2 = 0x24, PCIE_DEV_CTL_2 = 0x28;
constexpr ULONG LINK_CAP_ASPM_SHIFT = 10, LINK_CAP_ASPM_MASK = 0x3; // ASPM Support, bits 11:10
constexpr UCHAR LINK_CTL_ASPM_MASK = 0x03;                          // ASPM Control, bits 1:0
constexpr ULONG DEV_CTL_2_LTR_ENABLE = 1u << 10;
constexpr ULONG EXT_CAP_FIRST = 0x100;
constexpr ULONG EXT_CAP_ID_MASK = 0xFFFF, EXT_CAP_NEXT_SHIFT = 20;
constexpr USHORT EXT_CAP_ID_AER = 0x0001;         // PCIE_ADVANCED_ERROR_REPORT_CAPABILITY_ID
constexpr USHORT EXT_CAP_ID_L1_SUBSTATES = 0x001E;
constexpr ULONG AER_CORRECTABLE_MASK = 0x14;      // PCIE_CORRECTABLE_ERROR_MASK_REG_OFFSET
constexpr ULONG L1SS_CAPABILITIES = 0x04, L1SS_CONTROL_1 = 0x08;
constexpr UCHAR L1SS_ENABLE_MASK = 0x0F; // PCI-PM L1.2, PCI-PM L1.1, ASPM L1.2, ASPM L1.1
constexpr ULONG PMCSR = 0x44;             // power state in bits 1:0
constexpr UCHAR PMCSR_D0 = 0, PMCSR_D3HOT = 3;
// The reader's own registers in extended configuration space.
constexpr ULONG READER_LTR_LATENCY = 0x104;
constexpr ULONG READER_L1SS_FIRST_STEP = 0x110, READER_L1SS_LATER_STEPS = 0x118;
constexpr ULONG READER_EXT_CAP_0C = 0x10C, READER_EXT_CAP_10 = 0x110, READER_EXT_CAP_14 = 0x114;
} // namespace pcicfg

// Through the legacy ports, at any IRQL up to DISPATCH_LEVEL.
ULONG PciPortReadUlong(fdo_pdx* pdx, ULONG bus, ULONG device, ULONG function, ULONG offset);
void PciPortWriteUchar(fdo_pdx* pdx, ULONG bus, ULONG device, ULONG function, ULONG offset, UCHAR value);
void PciPortWriteUlong(fdo_pdx* pdx, ULONG bus, ULONG device, ULONG function, ULONG offset, ULONG value);
// The same for the caller that already holds the config-port lock.
ULONG PciPortReadUlongLocked(const pci_info& at, ULONG offset);
void PciPortWriteUcharLocked(const pci_info& at, ULONG offset, UCHAR value);
inline ULONG PciPortRead(fdo_pdx* pdx, const pci_info& at, ULONG offset)
{
    return PciPortReadUlong(pdx, at.bus, at.device, at.function, offset);
}

// A read-config or write-config request sent to `device` itself.
NTSTATUS PciReadWrteConfig(PDEVICE_OBJECT device, BOOLEAN is_write, PVOID buffer, ULONG offset, ULONG length);
// The same request sent to the top of `device`'s stack.
NTSTATUS PciReadWriteConfigStack(PDEVICE_OBJECT device, BOOLEAN is_write, PVOID buffer, ULONG offset, ULONG length);
// One byte through the stack; nothing for a null device.
NTSTATUS PciReadWriteAspm(PDEVICE_OBJECT device, BOOLEAN is_write, ULONG offset, PUCHAR value);
// The only device object of `type` relations of `device` (its reference dropped).
NTSTATUS PnpMnQueryDeviceRelations(PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type, PDEVICE_OBJECT* result);
// Offset of the PCI Express capability through the ports, 0 when none.
ULONG PciFindPcieCapOffset(fdo_pdx* pdx, const pci_info& at);
// Walks the extended capabilities of `device` (requests) for `id`: its offset, 0 when none.
ULONG PciFindExtendedCap(PDEVICE_OBJECT device, USHORT id);
