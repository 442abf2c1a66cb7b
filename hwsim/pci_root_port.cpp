#include "pci_root_port.h"

namespace hwsim {

namespace {

// Link capabilities: 5 GT/s, x1, L0s and L1 ASPM supported, clock power
// management, data link layer active reporting, ASPM optionality compliance.
constexpr uint32_t ROOT_PORT_LINK_CAPS = 0x00000002 | 1u << 4 | 3u << 10 | 1u << 18 | 1u << 20 | 1u << 22;
// L1 PM substates supported: PCI-PM L1.2 and L1.1, ASPM L1.2 and L1.1, and
// the substates as a whole.
constexpr uint32_t ROOT_PORT_L1SS_CAPS = 0x0000001F;
// Device capabilities 2: LTR mechanism supported.
constexpr uint32_t ROOT_PORT_DEVICE_CAPS2 = pci::DEVICE_CAPS2_LTR;

} // namespace

RootPort::RootPort(uint8_t primary_bus, uint8_t secondary_bus, uint8_t port_number)
{
    set_header_type(pci::HEADER_TYPE_BRIDGE);
    set_identity(ROOT_PORT_VENDOR_ID, ROOT_PORT_DEVICE_ID, ROOT_PORT_CLASS_CODE, 0x01, 0, 0);

    cfg_store(pci::PRIMARY_BUS, 1, primary_bus);
    cfg_store(pci::SECONDARY_BUS, 1, secondary_bus);
    cfg_store(pci::SUBORDINATE_BUS, 1, secondary_bus);
    config().set_write_mask(pci::PRIMARY_BUS, 4, 0xFFFFFFFF);     // bus numbers, secondary latency
    config().set_write_mask(pci::IO_BASE, 2, 0xF0F0);
    config().set_w1c_mask(pci::SECONDARY_STATUS, 2, 0xF900);
    config().set_write_mask(pci::MEMORY_BASE, 4, 0xFFF0FFF0);
    config().set_write_mask(pci::PREFETCH_BASE, 4, 0xFFF0FFF0);
    config().set_write_mask(pci::BRIDGE_CONTROL, 2, 0x0FFF);

    add_pcie_capability(ROOT_PORT_PCIE_CAP, pci::PcieType::RootPort,
                        ROOT_PORT_LINK_CAPS | uint32_t(port_number) << 24, ROOT_PORT_DEVICE_CAPS2);
    // Firmware set the maximum payload to 256 bytes (Device Control bits 7:5 = 1).
    cfg_store(ROOT_PORT_PCIE_CAP + pci::PCIE_DEVICE_CONTROL, 2, 0x2830);
    add_pm_capability(ROOT_PORT_PM_CAP, 0x0003);    // PM version 1.2, no PME
    add_ext_capability(ROOT_PORT_AER_CAP, pci::EXT_CAP_ID_AER, 2, pci::AER_ROOT_LENGTH);
    config().set_write_mask(ROOT_PORT_AER_CAP + pci::AER_CORRECTABLE_MASK, 2, pci::AER_CORRECTABLE_BITS);
    add_l1ss_capability(ROOT_PORT_L1SS_CAP, ROOT_PORT_L1SS_CAPS);
}

void RootPort::train(unsigned speed)
{
    set_link_speed(speed);
    if (downstream_)
        downstream_->set_link_speed(speed);
}

void RootPort::link_up() { train(1); }

void RootPort::retrain()
{
    unsigned speed = link_speed_limit();
    if (downstream_ && downstream_->link_speed_limit() < speed)
        speed = downstream_->link_speed_limit();
    train(downstream_ ? speed : 1);
}

void RootPort::on_config_write(uint16_t offset, unsigned size, uint32_t value)
{
    const uint16_t at = ROOT_PORT_PCIE_CAP + pci::PCIE_LINK_CONTROL;
    if (offset > at || offset + size <= at)
        return;
    if ((value >> 8 * (at - offset)) & pci::LINK_CONTROL_RETRAIN)
        retrain();
    if (downstream_)
        downstream_->on_link_partner_changed();
}

} // namespace hwsim
