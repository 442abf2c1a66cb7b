// D-states through PMCSR, D3cold through main power, PME, and surprise removal.
#include "pci_fixture.h"

namespace hwsim::test {
namespace {

// Takes one simulated PCI function through its power states and its removal, checking what
// configuration space, the BAR window and the device's own records show. D1 and D3hot are entered
// by writing PMCSR, whereas D3cold comes from switching off main power at the machine. That power
// cut resets the BAR and COMMAND, so both must be restored before device registers can be used
// again.
class PciPowerTest : public PciMachineTest {
protected:
    static constexpr uint16_t PMCSR = PciTestDevice::PM + pci::PM_PMCSR;
};

TEST_F(PciPowerTest, PowerStateWritesFollowTheCapability)
{
    struct Step { unsigned write; unsigned state; };
    const Step steps[] = {
        {1, 1},   // D1 supported
        {0, 0},
        {2, 0},   // D2 not supported: ignored
        {3, 3},
        {1, 3},   // from D3hot only D0 is accepted
        {0, 0},
    };
    for (const Step& s : steps) {
        set_power_state(s.write);
        EXPECT_EQ(cfg(PMCSR, 2) & 3, s.state) << "writing D" << s.write;
    }
    // The device records each accepted change as a (from, to) pair. Six writes leave four pairs,
    // because D0 to D2 and D3hot to D1 are refused.
    const std::vector<std::pair<unsigned, unsigned>> seen = {{0, 1}, {1, 0}, {0, 3}, {3, 0}};
    EXPECT_EQ(device->power_states, seen);
    EXPECT_TRUE(cfg(PMCSR, 2) & pci::PMCSR_NO_SOFT_RESET);
}

TEST_F(PciPowerTest, D3hotKeepsStateButStopsMemoryDecoding)
{
    reg_write(0x10, 0x55);
    set_power_state(3);
    EXPECT_EQ(reg_read(0x10), 0xFFFFFFFFu);
    reg_write(0x10, 0x66);                          // dropped
    EXPECT_EQ(cfg(0, 2), PciTestDevice::VENDOR) << "configuration stays reachable";
    set_power_state(0);
    // Reading 0x55 and not 0x66 shows that the register survived D3hot and that the write made
    // there was not applied later.
    EXPECT_EQ(reg_read(0x10), 0x55u);
}

TEST_F(PciPowerTest, D3coldLosesConfigurationAndMainStateKeepsAuxAndStickyBits)
{
    const uint32_t bar = cfg(0x10);
    reg_write(0x10, 0x55);      // main domain
    reg_write(0x14, 0x77);      // aux retained
    set_cfg(PMCSR, 2, pci::PMCSR_PME_ENABLE | 3);
    enable_msi();

    machine->set_main_power(BUS, 0, 0, false);
    EXPECT_EQ(device->power_lost, 1);
    EXPECT_EQ(cfg(0), 0xFFFFFFFFu);
    EXPECT_EQ(machine->mmio_read(machine->ecam_address(BUS, 0, 0), 4), 0xFFFFFFFFu);
    EXPECT_EQ(machine->mmio_read(bar + 0x14, 4), 0xFFFFFFFFu);

    machine->set_main_power(BUS, 0, 0, true);
    EXPECT_EQ(device->power_restored, 1);
    EXPECT_EQ(cfg(0, 2), PciTestDevice::VENDOR);
    EXPECT_EQ(cfg(0x10), 0u) << "BAR back to its reset value";
    EXPECT_EQ(cfg(pci::COMMAND, 2), 0u);
    EXPECT_FALSE(device->msi_enabled());
    EXPECT_EQ(cfg(PMCSR, 2), pci::PMCSR_NO_SOFT_RESET | pci::PMCSR_PME_ENABLE) << "D0, PME_En kept";

    // The bus driver restores what it saved; the model kept only aux state.
    set_cfg(0x10, 4, bar);
    // COMMAND came back as 0, so memory decoding must be turned on again before the reads below.
    // The BAR goes first so the window does not open at address 0.
    set_cfg(pci::COMMAND, 2, pci::COMMAND_MEMORY_SPACE | pci::COMMAND_BUS_MASTER);
    EXPECT_EQ(reg_read(0x10), 0u);
    EXPECT_EQ(reg_read(0x14), 0x77u);
}

TEST_F(PciPowerTest, PmeSetsStatusAndWakesOnlyWithPmeEnable)
{
    struct Case { bool enable; bool cold; size_t pmes; };
    const Case cases[] = {{false, false, 0}, {true, false, 1}, {true, true, 1}, {false, true, 0}};
    for (const Case& c : cases) {
        SetUp();
        set_cfg(PMCSR, 2, (c.enable ? pci::PMCSR_PME_ENABLE : 0) | 3);
        if (c.cold)
            machine->set_main_power(BUS, 0, 0, false);
        device->signal_pme();
        EXPECT_EQ(sink.pmes.size(), c.pmes) << c.enable << c.cold;
        // PMCSR cannot be read in D3cold, so power returns before the check. The status bit is set
        // in all four cases; PME_En decides only whether the sink gets a wake.
        machine->set_main_power(BUS, 0, 0, true);
        EXPECT_TRUE(cfg(PMCSR, 2) & pci::PMCSR_PME_STATUS);
        set_cfg(PMCSR, 2, cfg(PMCSR, 2));            // write one to clear
        EXPECT_FALSE(cfg(PMCSR, 2) & pci::PMCSR_PME_STATUS);
        sink.pmes.clear();
    }
}

TEST_F(PciPowerTest, RemovedFunctionReadsAllOnesEverywhere)
{
    const PhysAddr bar = bar0();
    reg_write(0x04, 1);
    reg_write(0x18, 1);
    bool ran = false;
    device->schedule_in(100, [&] { ran = true; });
    PhysAddr buffer = 0;
    ASSERT_TRUE(machine->ram().allocate(64, 8, 0xFFFFFFFF, &buffer));

    machine->remove(BUS, 0, 0);
    EXPECT_FALSE(machine->line_asserted(device->interrupt_line()));
    EXPECT_EQ(machine->config_read(BUS, 0, 0, 0, 4), 0xFFFFFFFFu);
    EXPECT_EQ(machine->config_read(BUS, 0, 0, 0x3D, 1), 0xFFu);
    EXPECT_EQ(machine->mmio_read(machine->ecam_address(BUS, 0, 0) + 0x10, 4), 0xFFFFFFFFu);
    // Bit 31 enables the access and the bus, device and function number starts at bit 8: bus 1,
    // device 0, function 0 would give 0x80010000 for register 0.
    machine->port_write(0xCF8, 4, 0x80000000u | uint32_t(pci::make_bdf(BUS, 0, 0)) << 8);
    EXPECT_EQ(machine->port_read(0xCFC, 4), 0xFFFFFFFFu);
    for (uint64_t offset : {0x0, 0x4, 0x10})
        EXPECT_EQ(machine->mmio_read(bar + offset, 4), 0xFFFFFFFFu);
    EXPECT_EQ(machine->mmio_read(bar, 8), ~uint64_t(0));
    uint8_t bytes[64] = {};
    EXPECT_FALSE(device->dma_write(buffer, bytes, sizeof(bytes)));
    scheduler.run_all();
    EXPECT_FALSE(ran) << "events of a removed function are dropped";
}

} // namespace
} // namespace hwsim::test
