// The kc41 family's link to its root port on the machine: the link speed after
// link-up and after kc42's own retrain request, the root port's retrain, the
// maximum payload of both ends, and the autoload entries the family's chip
// code writes applied when the link comes up again.
#include "machine_kc_fixture.h"

namespace kctest {
namespace {

constexpr uint16_t kCap = 0x70;
constexpr uint16_t kPortCap = hwsim::ROOT_PORT_PCIE_CAP;

class MachineKc41 : public ::testing::TestWithParam<ChipId>, public KcMachine {
protected:
    MachineKc41() : KcMachine(GetParam()) {}
    unsigned speed() { return cfg(kCap + pci::PCIE_LINK_STATUS, 2) & 0xF; }
    unsigned port_speed() const { return port.link_status() & 0xF; }
    void power_cycle()
    {
        const PhysAddr bar0 = fn.bar_address(0);
        set_power_state(3);
        machine.set_main_power(kBus, 0, 0, false);
        machine.set_main_power(kBus, 0, 0, true);
        restore_after_power_on(bar0);
    }
    void port_retrain()
    {
        machine.config_write(0, 0x1C, 0, kPortCap + pci::PCIE_LINK_CONTROL, 2,
                             port.link_control() | pci::LINK_CONTROL_RETRAIN);
    }
};

// Every link comes up at 2.5 GT/s. kc42 supports 5 GT/s: its retrain request
// (configuration byte 0x80E bit 1, through the chip's window) reads 0 at once
// and moves both ends to 5 GT/s while the port targets it; the next link-up
// is at 2.5 GT/s again. The other chips stay at 2.5 GT/s whatever retrains.
TEST_P(MachineKc41, LinkSpeedAfterLinkUpAndRetrain)
{
    const bool gen2 = GetParam() == ChipId::kc42;
    EXPECT_EQ(cfg(kCap + pci::PCIE_LINK_CAPS, 4) & 0xF, gen2 ? 2u : 1u);
    EXPECT_EQ(port.link_control2() & 0xF, 2u) << "the port targets 5 GT/s";
    EXPECT_EQ(speed(), 1u);
    EXPECT_EQ(port_speed(), 1u);
    set_window(0x80C, 0x00020000, 0x4);
    EXPECT_EQ((window(0x80C) >> 16) & 0x02, 0u) << "the retrain completes at once";
    EXPECT_EQ(speed(), gen2 ? 2u : 1u);
    EXPECT_EQ(port_speed(), speed());
    EXPECT_FALSE(port.link_status() & pci::LINK_STATUS_TRAINING);

    power_cycle();
    EXPECT_EQ(speed(), 1u);
    EXPECT_EQ(port_speed(), 1u);
    port_retrain();
    EXPECT_EQ(speed(), gen2 ? 2u : 1u) << "the port's Retrain Link";
    EXPECT_EQ(port_speed(), speed());
    EXPECT_EQ(port.link_control() & pci::LINK_CONTROL_RETRAIN, 0) << "reads 0";

    machine.config_write(0, 0x1C, 0, kPortCap + pci::PCIE_LINK_CONTROL2, 2, 1);
    set_window(0x80C, 0x00020000, 0x4);
    EXPECT_EQ(speed(), 1u) << "the port targets 2.5 GT/s now";
    EXPECT_EQ(port_speed(), 1u);
}

// The port's maximum payload is 256 bytes, the reader's resets to 128: the
// reader keeps what software writes until main power goes, the port keeps it.
TEST_P(MachineKc41, MaximumPayloadOfBothEnds)
{
    const uint16_t devctl = kCap + pci::PCIE_DEVICE_CONTROL;
    EXPECT_EQ(port.device_control() & 0xE0, 0x20);
    EXPECT_EQ(cfg(devctl, 2) & 0xE0, 0u);
    set_window(devctl & 0xFFC, cfg(devctl & 0xFFC) | 0x20, 0x1);
    EXPECT_EQ(cfg(devctl, 2) & 0xE0, 0x20u) << "written through the chip's window";
    EXPECT_EQ(ecam(devctl & 0xFFC) & 0xE0, 0x20u);
    power_cycle();
    EXPECT_EQ(cfg(devctl, 2) & 0xE0, 0u);
    EXPECT_EQ(port.device_control() & 0xE0, 0x20);
}

// What the family's autoload writers leave (kc41: REG_ASPM_FORCE_CTL and 0xFE8D
// register entries, configuration entries with the write enable; kc42: the class
// code bytes) comes back when main power returns.
TEST_P(MachineKc41, AutoloadEntriesApplyAfterPowerReturns)
{
    const uint8_t space[] = {0x83, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, // header: three entries; subsystem ids
                             0x10, 0xFF, 0x57, 0xFE,                 // register 0xFE57 = 0x10
                             0x00, 0xFF, 0x8D, 0xFE,                 // register 0xFE8D = 0
                             0x80, 0x08, 0x05, 0x82};                // configuration byte 0x817 = 0x80
    for (unsigned i = 0; i < sizeof(space); i++)
        set_reg(uint16_t(0xFF00 + i), space[i]);
    set_reg(0xFE8D, 0x01);
    power_cycle();
    EXPECT_EQ(reg(0xFE57), 0x10);
    EXPECT_EQ(reg(0xFE8D), 0x00);
    EXPECT_EQ(cfg(0x817, 1), 0x80u);
    EXPECT_EQ(cfg(0x2C), 0x56781234u);
}

INSTANTIATE_TEST_SUITE_P(Chips, MachineKc41, ::testing::Values(ChipId::kc41, ChipId::kc41a, ChipId::kc42, ChipId::kc42a),
                         [](const auto& info) { return std::string(profile(info.param).name); });

} // namespace
} // namespace kctest
