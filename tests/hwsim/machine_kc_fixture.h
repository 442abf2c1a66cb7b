// A machine with one kc reader at 01:00.0 below a root port, and helpers
// that reach it the way software does: configuration by bus, ECAM and ports,
// BAR MMIO, the register port and the chip's own configuration window.
#pragma once

#include <mutex>

#include "hwsim/kc/kc_machine.h"
#include "kc_fixture.h"
#include "pci_fixture.h"

namespace kctest {

using hwsim::test::RecordingSink;

class KcMachine {
public:
    static constexpr uint8_t kBus = 1;
    explicit KcMachine(ChipId id) : fn(plug_kc_reader(machine, port, 0, id)), chip(fn.chip())
    {
        machine.set_interrupt_sink(&sink);
    }

    ManualScheduler sched;
    Machine machine{sched};
    RootPort& port = add_root_port(machine, 0x1C, 0, kBus);
    KcFunction& fn;
    Chip& chip;
    RecordingSink sink;
    StubCard card;

    uint32_t cfg(uint16_t at, unsigned size = 4, uint8_t f = 0) { return machine.config_read(kBus, 0, f, at, size); }
    void set_cfg(uint16_t at, unsigned size, uint32_t v) { machine.config_write(kBus, 0, 0, at, size, v); }
    uint32_t ecam(uint16_t at) { return uint32_t(machine.mmio_read(machine.ecam_address(kBus, 0, 0) + at, 4)); }
    // Ports 0xCF8/0xCFC reach the first 256 bytes.
    uint32_t ports(uint16_t at)
    {
        machine.port_write(0xCF8, 4, 0x80000000u | kBus << 16 | (at & 0xFC));
        return machine.port_read(0xCFC, 4);
    }
    uint32_t bar(uint32_t at) { return uint32_t(machine.mmio_read(fn.bar_address(0) + at, 4)); }
    void set_bar(uint32_t at, uint32_t v) { machine.mmio_write(fn.bar_address(0) + at, 4, v); }
    uint8_t reg(uint16_t a)
    {
        set_bar(host::kPort, 0x80000000u | uint32_t(a & 0x3FFF) << 16);
        return uint8_t(bar(host::kPort));
    }
    void set_reg(uint16_t a, uint8_t v) { set_bar(host::kPort, 0xC0000000u | uint32_t(a & 0x3FFF) << 16 | 0xFF00 | v); }
    // A configuration dword through the chip's own window.
    uint32_t window(uint16_t at)
    {
        set_reg(0xFE35, uint8_t(at));
        set_reg(0xFE36, uint8_t(at >> 8));
        set_reg(0xFE3B, 0x80);
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; i++)
            v |= uint32_t(reg(uint16_t(0xFE37 + i))) << (8 * i);
        return v;
    }
    void set_window(uint16_t at, uint32_t v, uint8_t byte_enables = 0xF)
    {
        set_reg(0xFE35, uint8_t(at));
        set_reg(0xFE36, uint8_t(at >> 8));
        for (unsigned i = 0; i < 4; i++)
            set_reg(uint16_t(0xFE37 + i), uint8_t(v >> (8 * i)));
        set_reg(0xFE3B, uint8_t(0x80 | byte_enables));
    }
    void set_power_state(unsigned s)
    {
        const uint16_t at = fn.pm_capability() + pci::PM_PMCSR;
        set_cfg(at, 2, (cfg(at, 2) & ~0x8003u) | s);
    }
    // What the bus driver does after main power returns: BAR and command back.
    void restore_after_power_on(PhysAddr bar0)
    {
        set_cfg(pci::BAR0, 4, uint32_t(bar0));
        set_cfg(pci::COMMAND, 2, pci::COMMAND_MEMORY_SPACE | pci::COMMAND_BUS_MASTER);
    }
    void insert()
    {
        std::lock_guard<std::recursive_mutex> guard(fn.lock());
        chip.insert_sd(&card);
    }
};

} // namespace kctest
