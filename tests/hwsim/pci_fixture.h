// A small device model and a machine around it, for the fabric's own tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hwsim/machine.h"
#include "hwsim/machine_builder.h"
#include "hwsim/manual_scheduler.h"
#include "hwsim/pci_root_port.h"

namespace hwsim::test {

// BAR0 (4 KiB): 0x00 pending (write one to clear), 0x04 enable, 0x08 write to
// ask for a re-trigger, 0x10 a main-domain register, 0x14 an aux-retained one,
// 0x18 a "raise" register (writes set pending bits). Configuration dword 0x70C
// reads back the main-domain register (a vendor register with behaviour).
class PciTestDevice final : public PciFunction {
public:
    static constexpr uint16_t VENDOR = 0x1F7A;
    static constexpr uint16_t DEVICE = 0x7E57;
    // Tests work out register addresses from these offsets, and the capability walk expects the
    // lists in this order.
    static constexpr uint8_t PM = 0x40, MSI = 0x50, PCIE = 0x70;
    static constexpr uint16_t L1SS = 0x100, LTR = 0x110, VENDOR_DWORD = 0x70C;

    PciTestDevice()
    {
        // The subsystem IDs repeat the vendor and device IDs, so offsets 0x00 and 0x2C read the
        // same dword.
        set_identity(VENDOR, DEVICE, 0xFF0000, 0x01, VENDOR, DEVICE);
        add_memory_bar(0, 4096);
        // A 64-bit BAR takes two registers, 0x18 and 0x1C, so BAR3 is not free for another use.
        add_memory_bar(2, 0x10000, true);
        set_interrupt_pin(1);
        add_pm_capability(PM, 0x0003 | pci::PMC_D1 | pci::PMC_PME_D0 | pci::PMC_PME_D3HOT | pci::PMC_PME_D3COLD);
        add_msi_capability(MSI, true);
        add_pcie_capability(PCIE, pci::PcieType::Endpoint, 0x00000C11, pci::DEVICE_CAPS2_LTR);
        add_l1ss_capability(L1SS, 0x0000001F);
        add_ltr_capability(LTR);
    }

    // Loss of main power zeroes the first three; aux_reg keeps its value.
    uint32_t pending = 0, enable = 0, main_reg = 0, aux_reg = 0;
    std::vector<std::pair<unsigned, unsigned>> power_states;   // (from, to)
    int power_lost = 0, power_restored = 0;

    using PciFunction::config;
    using PciFunction::schedule_in;
    using PciFunction::signal_pme;
    using PciFunction::dma_read;
    using PciFunction::dma_write;

protected:
    // BAR2 gives one constant at every offset, enough to show which BAR was hit. The size is
    // ignored because the machine cuts the value to the access width.
    uint64_t bar_read(unsigned bar, uint64_t offset, unsigned) override
    {
        if (bar != 0)
            return 0x2BA2;
        switch (offset) {
        case 0x00: return pending;
        case 0x04: return enable;
        case 0x10: return main_reg;
        case 0x14: return aux_reg;
        default: return 0;
        }
    }
    void bar_write(unsigned bar, uint64_t offset, unsigned, uint64_t value) override
    {
        if (bar != 0)
            return;
        switch (offset) {
        // Ones clear and zeros keep: pending 0x5 with 0x4 written becomes 0x1.
        case 0x00: pending &= ~uint32_t(value); break;
        case 0x04: enable = uint32_t(value); break;
        // Returns early because a re-trigger changes neither pending nor enable, so the level
        // below needs no update.
        case 0x08: retrigger_interrupt(); return;
        case 0x10: main_reg = uint32_t(value); break;
        case 0x14: aux_reg = uint32_t(value); break;
        case 0x18: pending |= uint32_t(value); break;
        }
        // The level is worked out again after each register write, so raising, clearing and
        // masking all act at once. With pending 0x3 and enable 0x2 it is active, and writing 0x2
        // to offset 0x00 drops it.
        set_interrupt_active((pending & enable) != 0);
    }
    void on_config_read(uint16_t offset, unsigned size, uint32_t& value) override
    {
        // Only a read of the whole dword sees the live register; narrower reads get the stored
        // bytes.
        if (offset == VENDOR_DWORD && size == 4)
            value = main_reg;
    }
    void on_power_state(unsigned from, unsigned to) override { power_states.push_back({from, to}); }
    void on_power_lost() override
    {
        power_lost++;
        main_reg = pending = enable = 0;
        // With pending and enable both zero the interrupt condition is false, so the level must
        // drop too or it would stay active with no cause.
        set_interrupt_active(false);
    }
    void on_power_restored() override { power_restored++; }
};

// Remembers what the machine delivered.
class RecordingSink final : public InterruptSink {
public:
    // Pairs of line and level, in order of arrival, so a test can check edges as well as the final
    // state.
    std::vector<std::pair<unsigned, bool>> lines;
    std::vector<std::pair<uint32_t, unsigned>> messages;
    std::vector<uint32_t> pmes;

    void set_line(unsigned line, bool asserted) override { lines.push_back({line, asserted}); }
    void signal_message(uint32_t bdf, unsigned message) override { messages.push_back({bdf, message}); }
    void signal_pme(uint32_t bdf) override { pmes.push_back(bdf); }
};

// A root port at 00:1c.0 with the test device at 01:00.0 below it.
class PciMachineTest : public ::testing::Test {
protected:
    static constexpr uint8_t BUS = 1;

    // Declared before machine, which holds a reference to it, and so destroyed after it.
    ManualScheduler scheduler;
    std::unique_ptr<Machine> machine;
    // These two point into the current machine; build sets them again whenever it makes a new one.
    RootPort* port = nullptr;
    PciTestDevice* device = nullptr;
    RecordingSink sink;

    void SetUp() override { build({}); }

    // A test may call this again with its own configuration. The port has to exist before the
    // device is plugged below it, and the sink must be set anew for each machine.
    void build(MachineConfig config)
    {
        machine = std::make_unique<Machine>(scheduler, std::move(config));
        port = &add_root_port(*machine, 0x1C, 0, BUS);
        device = &plug_below<PciTestDevice>(*machine, *port, 0, 0);
        machine->set_interrupt_sink(&sink);
    }

    // Asked for on each use, so reg_read and reg_write follow a BAR that a test has moved.
    PhysAddr bar0() const { return device->bar_address(0); }
    uint32_t cfg(uint16_t offset, unsigned size = 4) { return machine->config_read(BUS, 0, 0, offset, size); }
    void set_cfg(uint16_t offset, unsigned size, uint32_t value) { machine->config_write(BUS, 0, 0, offset, size, value); }
    void reg_write(uint64_t offset, uint32_t value) { machine->mmio_write(bar0() + offset, 4, value); }
    uint32_t reg_read(uint64_t offset) { return uint32_t(machine->mmio_read(bar0() + offset, 4)); }
    void enable_msi() { set_cfg(PciTestDevice::MSI + pci::MSI_CONTROL, 2, pci::MSI_CONTROL_ENABLE); }
    void set_power_state(unsigned state)
    {
        const uint16_t at = PciTestDevice::PM + pci::PM_PMCSR;
        // Clears the state bits 1:0 before setting the new state. Bit 15, the PME status, is
        // masked as well because writing it back as one would clear it: 0x8100 with state 3 is
        // written as 0x0103.
        set_cfg(at, 2, (cfg(at, 2) & ~0x8003u) | state);
    }
};

} // namespace hwsim::test
