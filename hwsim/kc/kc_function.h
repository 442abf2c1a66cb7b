// The kc chip as a PCI function of the simulated machine: identity from the
// shared ids table, BAR 0 with the host window, PM, MSI and PCI Express
// capabilities (PCI Express at 0x70, the offsets the chip code uses), L1 PM
// substates and LTR where the profile places them. Configuration space is the
// function's own, so the chip's configuration window, the bus interface, ECAM
// and the configuration ports all see the same bytes.
#pragma once

#include <memory>

#include "chip.h"
#include "hwsim/pci_function.h"

namespace hwsim::kc {

class KcFunction final : public PciFunction, private ConfigSpace, private InterruptOut {
public:
    KcFunction(ChipId id, Scheduler& sched, PhysicalMemory& mem);
    Chip& chip() { return *chip_; }

private:
    std::unique_ptr<Chip> chip_;

    uint64_t bar_read(unsigned bar, uint64_t offset, unsigned size) override;
    void bar_write(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
    void on_power_lost() override;
    void on_removed() override;

    // kc::ConfigSpace: the window reaches this function's configuration space.
    uint32_t read32(unsigned fn, uint16_t offset) override;
    void write32(unsigned fn, uint16_t offset, uint32_t value, uint8_t byte_enables) override;
    // kc::InterruptOut: the function turns the condition into line or message.
    void set_level(bool asserted) override { set_interrupt_active(asserted); }
    void message() override {}
};

} // namespace hwsim::kc
