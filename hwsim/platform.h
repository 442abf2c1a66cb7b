// What the simulated kernel sees of the simulated machine.
//
// ntsim reaches the hardware only through this interface: memory-mapped
// registers and ports, PCI configuration space, physical memory for DMA, and
// interrupts coming back. hwsim implements it (hwsim/machine.h); ntsim never
// looks behind it.
//
// Threading: every entry point may be called from any simulated thread. The
// machine serialises its models itself. Calls into an InterruptSink are made
// with the machine's lock held, so a sink must only record the interrupt and
// return; it must never call back into the machine on the same thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sched.h"

namespace hwsim {

using PhysAddr = uint64_t;

// Simulated physical memory: one contiguous host region that stands for the
// physical range [base(), base() + size()), all of it below 4 GiB, so host
// pointer and physical address convert by arithmetic.
class PhysicalMemory {
public:
    virtual ~PhysicalMemory() = default;
    virtual PhysAddr base() const = 0;
    virtual size_t size() const = 0;
    // Host pointer for [pa, pa + len); nullptr when any of it lies outside RAM.
    virtual uint8_t* host(PhysAddr pa, size_t len) = 0;
    // Physical address of a host pointer inside RAM.
    virtual bool phys(const void* p, PhysAddr* pa) const = 0;
    // Allocates `len` bytes aligned to `align` (a power of two) wholly at or below
    // `highest`; returns false when no such range is free. Memory is not zeroed.
    virtual bool allocate(size_t len, size_t align, PhysAddr highest, PhysAddr* pa) = 0;
    virtual void release(PhysAddr pa) = 0;
};

// Where a device's interrupts go.
class InterruptSink {
public:
    virtual ~InterruptSink() = default;
    // Level-triggered line: asserted stays asserted until the device deasserts it.
    virtual void set_line(unsigned line, bool asserted) = 0;
    // Message-signalled interrupt: one edge per call, for message `message` of the
    // function at bus/device/function `bdf`.
    virtual void signal_message(uint32_t bdf, unsigned message) = 0;
    // Power management event (PME) from the function at `bdf`, sent when it
    // sets PME_Status with PME_En set; the platform's wake logic takes it.
    virtual void signal_pme(uint32_t bdf) { (void)bdf; }
};

class Platform {
public:
    virtual ~Platform() = default;

    virtual Scheduler& scheduler() = 0;
    virtual PhysicalMemory& memory() = 0;

    // Memory-mapped I/O at a physical address (size 1, 2, 4 or 8). A read of an
    // address nothing decodes returns all ones.
    virtual uint64_t mmio_read(PhysAddr pa, unsigned size) = 0;
    virtual void mmio_write(PhysAddr pa, unsigned size, uint64_t value) = 0;

    // Processor I/O ports (size 1, 2 or 4); 0xCF8/0xCFC reach configuration space.
    virtual uint32_t port_read(uint16_t port, unsigned size) = 0;
    virtual void port_write(uint16_t port, unsigned size, uint32_t value) = 0;

    // PCI configuration space of bus/device/function, as the PCI bus driver
    // reaches it. Absent functions read all ones and ignore writes.
    virtual uint32_t config_read(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t offset, unsigned size) = 0;
    virtual void config_write(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t offset, unsigned size, uint32_t value) = 0;

    virtual void set_interrupt_sink(InterruptSink* sink) = 0;

    // Whether the firmware handed control of LTR (latency tolerance reporting)
    // to the operating system at boot, as its _OSC answer does. With it the
    // PCI bus driver sets up LTR itself; without, LTR stays as firmware left it.
    virtual bool ltr_control_granted() const { return true; }

    // Main power of a function (the platform's D3cold control). Off: the
    // function loses its configuration space and main-domain state and reads
    // all ones; on: it comes back with reset configuration values, and the
    // bus driver restores what it saved. No effect on an absent function.
    virtual void set_main_power(uint8_t bus, uint8_t dev, uint8_t fn, bool on)
    {
        (void)bus, (void)dev, (void)fn, (void)on;
    }
};

} // namespace hwsim
