// A PCI Express root port: a type-1 (bridge) header with bus numbers, windows
// and a PCI Express capability whose control registers keep what software
// writes, so a test can read back what a driver did to its parent link.
//
// The port supports and targets 5 GT/s, and firmware left its maximum payload
// at 256 bytes (a reader resets to 128). Its link to the function connected
// below trains at 2.5 GT/s whenever it comes up; a retrain (Retrain Link in
// Link Control, or a device's own retrain request) moves it to the fastest
// speed both ends support and target, shown in both Link Status registers.
#pragma once

#include "pci_function.h"

namespace hwsim {

// Identity of the machine's own root port (the project's vendor identifier,
// a device identifier of the simulated chipset).
constexpr uint16_t ROOT_PORT_VENDOR_ID = 0x1F7A;
constexpr uint16_t ROOT_PORT_DEVICE_ID = 0x0100;
constexpr uint32_t ROOT_PORT_CLASS_CODE = 0x060400;   // PCI-to-PCI bridge

// Where the root port keeps its capabilities.
constexpr uint8_t ROOT_PORT_PCIE_CAP = 0x40;
constexpr uint8_t ROOT_PORT_PM_CAP = 0x80;
constexpr uint16_t ROOT_PORT_AER_CAP = 0x100;
constexpr uint16_t ROOT_PORT_L1SS_CAP = 0x140;

class RootPort final : public PciFunction {
public:
    // primary_bus is the port's own bus; secondary_bus the bus below it.
    // port_number goes into Link Capabilities bits 31:24.
    RootPort(uint8_t primary_bus, uint8_t secondary_bus, uint8_t port_number);

    uint8_t secondary_bus() const { return uint8_t(peek_config(pci::SECONDARY_BUS, 1)); }
    uint16_t link_control() const { return uint16_t(peek_config(ROOT_PORT_PCIE_CAP + pci::PCIE_LINK_CONTROL, 2)); }
    uint16_t device_control() const { return uint16_t(peek_config(ROOT_PORT_PCIE_CAP + pci::PCIE_DEVICE_CONTROL, 2)); }
    uint16_t link_control2() const { return uint16_t(peek_config(ROOT_PORT_PCIE_CAP + pci::PCIE_LINK_CONTROL2, 2)); }
    uint16_t link_status() const { return uint16_t(peek_config(ROOT_PORT_PCIE_CAP + pci::PCIE_LINK_STATUS, 2)); }
    uint16_t correctable_error_mask() const
    {
        return uint16_t(peek_config(ROOT_PORT_AER_CAP + pci::AER_CORRECTABLE_MASK, 2));
    }
    uint32_t l1ss_control1() const { return peek_config(ROOT_PORT_L1SS_CAP + pci::L1SS_CONTROL1, 4); }

    // The function at the other end of the port's link.
    void connect(PciFunction& downstream) { downstream_ = &downstream; }
    // The link (re)trains: at 2.5 GT/s when it comes up, at the fastest common
    // speed on a retrain.
    void link_up();
    void retrain();

protected:
    void on_config_write(uint16_t offset, unsigned size, uint32_t value) override;

private:
    PciFunction* downstream_ = nullptr;
    void train(unsigned speed);
};

} // namespace hwsim
