// The simulated machine: RAM, the PCI fabric with its three ways into
// configuration space (the bus driver's path, ECAM and ports 0xCF8/0xCFC),
// BAR decoding, the ACPI tables that describe ECAM, and interrupt routing.
//
// Physical map (defaults; see MachineConfig):
//   0x1000_0000 .. 0x1FFF_FFFF  RAM (256 MiB); the ACPI tables sit at its start
//   0xC000_0000 .. 0xDFFF_FFFF  BAR window: firmware assigns BARs bottom up
//   0xE000_0000 .. 0xEFFF_FFFF  ECAM, buses 0..255 of segment 0
// Anything else reads all ones and ignores writes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "acpi_tables.h"
#include "pci_function.h"
#include "physical_memory.h"
#include "platform.h"

namespace hwsim {

struct MachineConfig {
    PhysAddr ram_base = 0x10000000;
    size_t ram_size = size_t(256) << 20;
    PhysAddr bar_window_base = 0xC0000000;
    PhysAddr bar_window_end = 0xE0000000;     // exclusive
    EcamWindow ecam = {0xE0000000, 0, 0, 0xFF};
    bool acpi_with_mcfg = true;
    std::vector<std::array<char, 4>> acpi_other_tables = {{'F', 'A', 'C', 'P'}};
    // Interrupt lines handed to functions with an interrupt pin, in plug order.
    unsigned first_interrupt_line = 16;
};

class Machine final : public Platform, private FunctionHost {
public:
    explicit Machine(Scheduler& scheduler, MachineConfig config = {});
    ~Machine() override;

    // ---- Platform ----
    Scheduler& scheduler() override { return scheduler_; }
    PhysicalMemory& memory() override { return ram_; }
    uint64_t mmio_read(PhysAddr pa, unsigned size) override;
    void mmio_write(PhysAddr pa, unsigned size, uint64_t value) override;
    uint32_t port_read(uint16_t port, unsigned size) override;
    void port_write(uint16_t port, unsigned size, uint32_t value) override;
    uint32_t config_read(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t offset, unsigned size) override;
    void config_write(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t offset, unsigned size, uint32_t value) override;
    void set_interrupt_sink(InterruptSink* sink) override;
    void set_main_power(uint8_t bus, uint8_t dev, uint8_t fn, bool on) override;
    bool ltr_control_granted() const override { return ltr_granted_; }

    // ---- Building the machine ----

    // Plugs a function in at bus/device/function as firmware leaves it: BARs
    // assigned from the BAR window, memory space and bus mastering enabled, and
    // an interrupt line (`line`, or the next free one) when it has a pin.
    // Function 0 of the device must be plugged first; plugging another function
    // sets the multi-function bit of function 0.
    PciFunction& plug(uint8_t bus, uint8_t dev, uint8_t fn, std::unique_ptr<PciFunction> function,
                      std::optional<unsigned> line = std::nullopt);
    template <typename T, typename... Args>
    T& plug_new(uint8_t bus, uint8_t dev, uint8_t fn, Args&&... args)
    {
        return static_cast<T&>(plug(bus, dev, fn, std::make_unique<T>(std::forward<Args>(args)...)));
    }

    // Firmware that keeps control of LTR to itself (granted by default).
    void grant_ltr_control(bool granted) { ltr_granted_ = granted; }

    // ---- For tests and tools ----

    PciFunction* function(uint8_t bus, uint8_t dev, uint8_t fn);
    HostMemory& ram() { return ram_; }
    const MachineConfig& config() const { return config_; }
    PhysAddr rsdp_address() const { return rsdp_; }
    // The MCFG table's bytes, for the registry copy of the ACPI tables.
    std::vector<uint8_t> mcfg_bytes() const { return build_mcfg(config_.ecam); }
    // Physical address of a function's configuration space in the ECAM window.
    PhysAddr ecam_address(uint8_t bus, uint8_t dev, uint8_t fn) const;
    // Surprise removal of a function (it stays plugged and reads all ones).
    void remove(uint8_t bus, uint8_t dev, uint8_t fn);
    bool line_asserted(unsigned line) const;
    std::recursive_mutex& lock() override { return lock_; }

private:
    Scheduler& scheduler_;
    const MachineConfig config_;
    HostMemory ram_;
    mutable std::recursive_mutex lock_;
    std::map<uint32_t, std::unique_ptr<PciFunction>> functions_;   // by bdf
    InterruptSink* sink_ = nullptr;
    std::map<unsigned, unsigned> line_users_;   // line -> functions asserting it
    unsigned next_line_;
    PhysAddr next_bar_;
    PhysAddr rsdp_ = 0;
    uint32_t config_address_ = 0;               // latched 0xCF8
    bool ltr_granted_ = true;

    PciFunction* find(uint32_t bdf);
    bool in_ram(PhysAddr pa, unsigned size) const;
    bool decode_ecam(PhysAddr pa, unsigned size, uint32_t* bdf, uint16_t* offset) const;
    bool decode_config_data_port(uint16_t port, unsigned size, uint32_t* bdf, uint16_t* offset) const;
    void assign_bars(PciFunction& function);

    // FunctionHost
    void route_line(PciFunction& fn, bool asserted) override;
    void route_message(PciFunction& fn, unsigned message) override;
    void route_pme(PciFunction& fn) override;
};

} // namespace hwsim
