// A machine with one pq reader at 01:00.0 below a root port, reached the way
// software reaches it: configuration space by bus, the memory window by MMIO.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "../kc_fixture.h"
#include "../pci_fixture.h"
#include "hwsim/pq/pq_machine.h"

namespace pqtest {

using namespace hwsim;
using namespace hwsim::pq;
using hwsim::test::RecordingSink;
using kctest::StubCard;

class PqMachine {
public:
    static constexpr uint8_t kBus = 1;
    explicit PqMachine(Variant v) : fn(plug_pq_reader(machine, port, 0, v)) { machine.set_interrupt_sink(&sink); }

    ManualScheduler sched;
    Machine machine{sched};
    RootPort& port = add_root_port(machine, 0x1C, 0, kBus);
    PqFunction& fn;
    RecordingSink sink;
    StubCard card;

    uint32_t cfg(uint16_t at, unsigned size = 4) { return machine.config_read(kBus, 0, 0, at, size); }
    void set_cfg(uint16_t at, unsigned size, uint32_t v) { machine.config_write(kBus, 0, 0, at, size, v); }
    uint32_t rd(uint32_t at, unsigned size = 1) { return uint32_t(machine.mmio_read(fn.bar_address(0) + at, size)); }
    void wr(uint32_t at, uint32_t v, unsigned size = 1) { machine.mmio_write(fn.bar_address(0) + at, size, v); }
    void enable_msi() { set_cfg(fn.msi_capability() + pci::MSI_CONTROL, 2, pci::MSI_CONTROL_ENABLE); }
    void set_power_state(unsigned s)
    {
        const uint16_t at = fn.pm_capability() + pci::PM_PMCSR;
        set_cfg(at, 2, (cfg(at, 2) & ~0x8003u) | s);
    }
    // Powers `slot` (reg::kSdSlot or reg::kMsSlot) in both stages, selects it,
    // sets the card clock (0x72) and enables the slot's interrupts as the
    // driver does.
    void open_slot(uint8_t slot, uint16_t clock)
    {
        wr(reg::kSlotPower1, slot);
        wr(reg::kSlotPower2, slot);
        wr(reg::kCardSelect, slot);
        wr(reg::kClockSelect, clock, 2);
        if (slot == reg::kSdSlot)
            wr(reg::kSdEnable, 0x007F01FB, 4);
        else
            wr(reg::kMsEnable, 0x003D00FA, 4);
    }
    // The identification register: write the selector, read the answer.
    uint8_t identify(uint8_t selector)
    {
        wr(reg::kIdentification, selector);
        return uint8_t(rd(reg::kIdentification));
    }
};

// A parameterised test's name from its case's description: letters and
// digits kept, everything else '_'.
inline std::string case_name(const char* what)
{
    std::string name;
    for (const char* p = what; *p; p++)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

} // namespace pqtest
