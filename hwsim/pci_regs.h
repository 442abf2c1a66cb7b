// Offsets, identifiers and bits of PCI configuration space that the fabric
// itself interprets. Values are those of the PCI, PCI Power Management and PCI
// Express base specifications.
#pragma once

#include <cstdint>

namespace hwsim::pci {

// Common header (types 0 and 1).
constexpr uint16_t VENDOR_ID = 0x00;
constexpr uint16_t DEVICE_ID = 0x02;
constexpr uint16_t COMMAND = 0x04;
constexpr uint16_t STATUS = 0x06;
constexpr uint16_t REVISION_ID = 0x08;
constexpr uint16_t CLASS_CODE = 0x09;      // three bytes: prog-if, subclass, base class
constexpr uint16_t CACHE_LINE_SIZE = 0x0C;
constexpr uint16_t LATENCY_TIMER = 0x0D;
constexpr uint16_t HEADER_TYPE = 0x0E;
constexpr uint16_t BAR0 = 0x10;
constexpr uint16_t CAPABILITIES_POINTER = 0x34;
constexpr uint16_t INTERRUPT_LINE = 0x3C;
constexpr uint16_t INTERRUPT_PIN = 0x3D;

// Type 0 only.
constexpr uint16_t SUBSYSTEM_VENDOR_ID = 0x2C;
constexpr uint16_t SUBSYSTEM_ID = 0x2E;

// Type 1 (bridge) only.
constexpr uint16_t PRIMARY_BUS = 0x18;
constexpr uint16_t SECONDARY_BUS = 0x19;
constexpr uint16_t SUBORDINATE_BUS = 0x1A;
constexpr uint16_t SECONDARY_LATENCY = 0x1B;
constexpr uint16_t IO_BASE = 0x1C;
constexpr uint16_t SECONDARY_STATUS = 0x1E;
constexpr uint16_t MEMORY_BASE = 0x20;
constexpr uint16_t MEMORY_LIMIT = 0x22;
constexpr uint16_t PREFETCH_BASE = 0x24;
constexpr uint16_t BRIDGE_CONTROL = 0x3E;

constexpr uint8_t HEADER_TYPE_NORMAL = 0x00;
constexpr uint8_t HEADER_TYPE_BRIDGE = 0x01;
constexpr uint8_t HEADER_TYPE_MULTI_FUNCTION = 0x80;

constexpr uint16_t COMMAND_IO_SPACE = 1u << 0;
constexpr uint16_t COMMAND_MEMORY_SPACE = 1u << 1;
constexpr uint16_t COMMAND_BUS_MASTER = 1u << 2;
constexpr uint16_t COMMAND_INTX_DISABLE = 1u << 10;

constexpr uint16_t STATUS_INTERRUPT = 1u << 3;
constexpr uint16_t STATUS_CAPABILITY_LIST = 1u << 4;

constexpr uint32_t BAR_MEMORY_64 = 0x4;
constexpr uint32_t BAR_PREFETCHABLE = 0x8;

// Capability identifiers.
constexpr uint8_t CAP_ID_PM = 0x01;
constexpr uint8_t CAP_ID_MSI = 0x05;
constexpr uint8_t CAP_ID_PCIE = 0x10;

// Extended capability identifiers (at 0x100 and above).
constexpr uint16_t EXT_CAP_ID_AER = 0x01;
constexpr uint16_t EXT_CAP_ID_LTR = 0x18;
constexpr uint16_t EXT_CAP_ID_L1SS = 0x1E;
constexpr uint16_t EXT_CAP_START = 0x100;

// Power management capability: PMC at +2, PMCSR at +4.
constexpr uint16_t PM_PMC = 0x02;
constexpr uint16_t PM_PMCSR = 0x04;
constexpr uint16_t PMC_D1 = 1u << 9;
constexpr uint16_t PMC_D2 = 1u << 10;
constexpr uint16_t PMC_PME_D0 = 1u << 11;
constexpr uint16_t PMC_PME_D3HOT = 1u << 14;
constexpr uint16_t PMC_PME_D3COLD = 1u << 15;
constexpr uint16_t PMCSR_POWER_STATE = 0x0003;
constexpr uint16_t PMCSR_NO_SOFT_RESET = 1u << 3;
constexpr uint16_t PMCSR_PME_ENABLE = 1u << 8;
constexpr uint16_t PMCSR_PME_STATUS = 1u << 15;

// MSI capability: message control at +2, address at +4, (upper address at +8),
// data at +8 or +0xC.
constexpr uint16_t MSI_CONTROL = 0x02;
constexpr uint16_t MSI_ADDRESS = 0x04;
constexpr uint16_t MSI_CONTROL_ENABLE = 1u << 0;
constexpr uint16_t MSI_CONTROL_64BIT = 1u << 7;

// PCI Express capability registers (offsets within the capability).
constexpr uint16_t PCIE_CAPS = 0x02;
constexpr uint16_t PCIE_DEVICE_CAPS = 0x04;
constexpr uint16_t PCIE_DEVICE_CONTROL = 0x08;
constexpr uint16_t PCIE_DEVICE_STATUS = 0x0A;
constexpr uint16_t PCIE_LINK_CAPS = 0x0C;
constexpr uint16_t PCIE_LINK_CONTROL = 0x10;
constexpr uint16_t PCIE_LINK_STATUS = 0x12;
constexpr uint16_t PCIE_DEVICE_CAPS2 = 0x24;
constexpr uint16_t PCIE_DEVICE_CONTROL2 = 0x28;
constexpr uint16_t PCIE_LINK_CAPS2 = 0x2C;
constexpr uint16_t PCIE_LINK_CONTROL2 = 0x30;
constexpr uint16_t PCIE_CAP_LENGTH = 0x3C;

// Device/port type in bits 7:4 of the PCI Express capabilities register.
enum class PcieType : uint8_t {
    Endpoint = 0x0,
    LegacyEndpoint = 0x1,
    RootPort = 0x4,
};

constexpr uint16_t LINK_STATUS_DLL_ACTIVE = 1u << 13;
constexpr uint16_t LINK_STATUS_TRAINING = 1u << 11;
constexpr uint16_t LINK_CONTROL_RETRAIN = 1u << 5;
constexpr uint32_t DEVICE_CAPS2_LTR = 1u << 11;

// L1 PM substates: capabilities at +4, control 1 at +8, control 2 at +0xC.
constexpr uint16_t L1SS_CAPS = 0x04;
constexpr uint16_t L1SS_CONTROL1 = 0x08;
constexpr uint16_t L1SS_CONTROL2 = 0x0C;
constexpr unsigned L1SS_LENGTH = 0x10;

// Advanced error reporting of a root port: the correctable error mask at
// +0x14 (receiver, bad TLP, bad DLLP, replay rollover and time-out, advisory
// non-fatal, internal, header log overflow), root error registers to +0x38.
constexpr uint16_t AER_CORRECTABLE_MASK = 0x14;
constexpr uint16_t AER_CORRECTABLE_BITS = 0xF1C1;
constexpr unsigned AER_ROOT_LENGTH = 0x38;

// Latency tolerance reporting: max snoop latency at +4, max no-snoop at +6.
constexpr uint16_t LTR_MAX_SNOOP = 0x04;
constexpr uint16_t LTR_MAX_NO_SNOOP = 0x06;
constexpr unsigned LTR_LENGTH = 0x08;

// Bus/device/function packed as bus << 8 | device << 3 | function.
constexpr uint32_t make_bdf(uint8_t bus, uint8_t dev, uint8_t fn)
{
    return uint32_t(bus) << 8 | uint32_t(dev & 0x1F) << 3 | (fn & 0x7);
}
constexpr uint8_t bdf_bus(uint32_t bdf) { return uint8_t(bdf >> 8); }
constexpr uint8_t bdf_device(uint32_t bdf) { return uint8_t((bdf >> 3) & 0x1F); }
constexpr uint8_t bdf_function(uint32_t bdf) { return uint8_t(bdf & 0x7); }

constexpr unsigned CONFIG_SPACE_SIZE = 4096;

} // namespace hwsim::pci
