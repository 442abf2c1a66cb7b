// One PCI function: the base class every device model derives from.
//
// The base owns the function's configuration space (4 KiB, with per-byte write
// masks, write-one-to-clear and sticky bits) and everything the PCI side of a
// device does on its own: the type-0 header and its capabilities, BAR sizing
// and decoding, the power management state machine (D0..D3hot, and D3cold when
// the machine drops main power), interrupt delivery as a level line or as MSI,
// PME, and surprise removal. The model adds its registers and engines through
// the protected hooks below.
//
// Locking: the machine calls every public entry point with its lock held, and
// events scheduled with schedule_in() run with it held too, so a model's state
// needs no lock of its own. A model that takes calls from a test thread while
// the machine runs (fault injection) takes lock() first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "pci_config_space.h"
#include "pci_regs.h"
#include "platform.h"

namespace hwsim {

class PciFunction;

// What a function sees of the machine it is plugged into (implemented by Machine).
class FunctionHost {
public:
    virtual ~FunctionHost() = default;
    virtual Scheduler& scheduler() = 0;
    virtual PhysicalMemory& memory() = 0;
    virtual std::recursive_mutex& lock() = 0;
    // The function's INTx output changed (the machine ORs shared lines).
    virtual void route_line(PciFunction& fn, bool asserted) = 0;
    // One MSI message from the function.
    virtual void route_message(PciFunction& fn, unsigned message) = 0;
    // The function signalled PME with PME_En set.
    virtual void route_pme(PciFunction& fn) = 0;
};

// A configuration write as software made it (before masks), for tests.
struct ConfigWrite {
    Nanoseconds time;
    uint16_t offset;
    uint8_t size;
    uint32_t value;
};

class PciFunction {
public:
    static constexpr unsigned BAR_COUNT = 6;

    virtual ~PciFunction();
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    // ---- Access from the fabric (the machine holds its lock) ----

    // Configuration access of 1, 2 or 4 bytes anywhere in the 4 KiB space.
    // Reads all ones and ignores writes while removed or without main power.
    uint32_t config_read(uint16_t offset, unsigned size);
    void config_write(uint16_t offset, unsigned size, uint32_t value);

    // True when a memory access [pa, pa + size) falls inside a BAR that decodes
    // now: a programmed, non-zero BAR with Memory Space Enable set. Stores the
    // BAR index and the offset inside it.
    bool decodes(PhysAddr pa, unsigned size, unsigned* bar, uint64_t* offset) const;
    // Memory access to a BAR (size 1, 2, 4 or 8). Reads all ones and ignores
    // writes while removed, without main power, or in D1..D3hot.
    uint64_t mmio_read(unsigned bar, uint64_t offset, unsigned size);
    void mmio_write(unsigned bar, uint64_t offset, unsigned size, uint64_t value);

    // ---- Events from outside ----

    // Surprise removal: from now on every configuration and memory read returns
    // all ones, writes vanish, the line drops and no message or DMA happens.
    void remove();
    // Main power off (D3cold) and back on. Off: the function reads like a
    // removed one and the model's on_power_lost() drops its main-domain state.
    // On: configuration space returns to its reset values except sticky bits
    // (PME_En and PME_Status), BARs and command included, then
    // on_power_restored(); the operating system restores what it saved.
    void power_off();
    void power_on();

    // ---- State, for the machine and for tests ----

    uint32_t bdf() const { return bdf_; }
    bool removed() const { return removed_; }
    bool powered() const { return powered_; }
    // PowerState field of PMCSR (0 = D0 .. 3 = D3hot); 0 without a PM capability.
    unsigned power_state() const;
    uint64_t bar_size(unsigned bar) const { return bar < BAR_COUNT ? bars_[bar].size : 0; }
    PhysAddr bar_address(unsigned bar) const;
    bool msi_enabled() const;
    bool line_asserted() const { return line_asserted_; }
    uint8_t pm_capability() const { return pm_cap_; }
    uint8_t msi_capability() const { return msi_cap_; }
    uint8_t pcie_capability() const { return pcie_cap_; }
    const std::vector<ConfigWrite>& config_writes() const { return config_writes_; }
    // The port at the other end of this function's link changed its Link Control.
    virtual void on_link_partner_changed();
    // Raw configuration bytes regardless of power or removal (no hooks).
    uint32_t peek_config(uint16_t offset, unsigned size) const { return config_.read(offset, size); }

    // ---- Set-up by the machine (firmware's part) ----

    // Plugs the function in at `bdf`; captures the configuration reset values.
    void attach(FunctionHost& host, uint32_t bdf);
    // Sets the multi-function bit of the header type (function 0 of a device
    // with more functions), in the reset values too.
    void mark_multi_function();
    // Programs a BAR's address as firmware does (no effect on an absent BAR).
    void assign_bar(unsigned bar, PhysAddr address);
    // Sets Memory Space Enable and Bus Master Enable, as firmware leaves a
    // device it configured.
    void enable_decoding();
    // The PCI Express link (the fabric's part): the fastest speed this end
    // supports and targets (Link Capabilities and Link Control 2 speed fields,
    // 1 = 2.5 GT/s), and the speed the link trained at, into Link Status
    // (Link Training reads 0: training completes at once).
    virtual unsigned link_speed_limit() const;
    void set_link_speed(unsigned speed);
    // Interrupt Line register and the machine's line for INTx.
    void set_interrupt_line(unsigned line);
    unsigned interrupt_line() const { return irq_line_; }

    std::recursive_mutex& lock();

protected:
    PciFunction();

    // ---- Header and capability builders (call from the constructor) ----

    // class_code: base class << 16 | subclass << 8 | programming interface.
    void set_identity(uint16_t vendor_id, uint16_t device_id, uint32_t class_code, uint8_t revision_id,
                      uint16_t subsystem_vendor_id, uint16_t subsystem_id);
    // Type 1 headers (bridges) set their own type; the default is type 0.
    void set_header_type(uint8_t type);
    // A memory BAR of `size` bytes (a power of two, at least 16); a 64-bit BAR
    // also takes index bar + 1.
    void add_memory_bar(unsigned bar, uint64_t size, bool is64 = false, bool prefetchable = false);
    // Interrupt Pin: 1 = INTA .. 4 = INTD, 0 = none.
    void set_interrupt_pin(uint8_t pin);

    // Capabilities are linked in the order they are added (any offsets); each
    // returns `at`.
    // PM: pmc is the PMC register (version bits included; D1/D2/PME support).
    // No_Soft_Reset is set, so D3hot to D0 keeps the function's state.
    uint8_t add_pm_capability(uint8_t at, uint16_t pmc);
    // MSI with one message, 32- or 64-bit address, no per-vector masking.
    uint8_t add_msi_capability(uint8_t at, bool address64);
    // PCI Express capability (version 2). link_caps and device_caps2 are the
    // read-only capability words (ASPM support, port number, LTR support...).
    uint8_t add_pcie_capability(uint8_t at, pci::PcieType type, uint32_t link_caps, uint32_t device_caps2);
    // A capability of another kind: `length` bytes from `at`, all read-only
    // until the model sets write masks.
    uint8_t add_capability(uint8_t at, uint8_t id, unsigned length);

    // Extended capabilities, linked in the order they are added, the first at
    // 0x100; each returns `at`.
    uint16_t add_l1ss_capability(uint16_t at, uint32_t l1ss_caps);
    uint16_t add_ltr_capability(uint16_t at);
    uint16_t add_ext_capability(uint16_t at, uint16_t id, uint8_t version, unsigned length);

    // Raw access for the model: stores ignore masks and notify nothing.
    uint32_t cfg_read(uint16_t offset, unsigned size) const { return config_.read(offset, size); }
    void cfg_store(uint16_t offset, unsigned size, uint32_t value) { config_.store(offset, size, value); }
    ConfigSpace& config() { return config_; }

    // ---- Hooks for the model ----

    // Memory reads and writes that reach a BAR while the function is in D0.
    virtual uint64_t bar_read(unsigned bar, uint64_t offset, unsigned size);
    virtual void bar_write(unsigned bar, uint64_t offset, unsigned size, uint64_t value);
    // Every configuration read, after the stored bytes were read into `value`:
    // the model may replace it (registers with behaviour).
    virtual void on_config_read(uint16_t offset, unsigned size, uint32_t& value);
    // Every configuration write, after the masked store; `value` is what
    // software wrote.
    virtual void on_config_write(uint16_t offset, unsigned size, uint32_t value);
    // PMCSR PowerState changed (0..3).
    virtual void on_power_state(unsigned from, unsigned to);
    // Main power dropped: lose main-domain state, keep aux-retained state.
    virtual void on_power_lost();
    // Main power is back (configuration space already at its reset values).
    virtual void on_power_restored();
    // The function was removed.
    virtual void on_removed();

    // ---- Services for the model ----

    // The model's interrupt condition (its pending & enable is non-zero).
    // INTx: the line follows it while MSI is off and INTx is not disabled.
    // MSI: one message on each false-to-true change while MSI can be sent.
    void set_interrupt_active(bool active);
    bool interrupt_active() const { return irq_active_; }
    // One more MSI message for a condition that is still active (nothing when
    // inactive, or when MSI cannot be sent).
    void retrigger_interrupt();
    // A wake event: sets PME_Status if the PM capability supports PME from the
    // present state, and tells the machine when PME_En is set.
    void signal_pme();

    Scheduler& scheduler();
    // Runs fn after `delay` with the machine's lock held; dropped when the
    // function is removed by then.
    Scheduler::EventId schedule_in(Nanoseconds delay, std::function<void()> fn);
    void cancel(Scheduler::EventId id);
    // Bus-master access to physical memory; false (nothing moved) when Bus
    // Master Enable is off, the function cannot act, or the range is not RAM.
    bool dma_read(PhysAddr pa, void* buffer, size_t length);
    bool dma_write(PhysAddr pa, const void* buffer, size_t length);

private:
    struct Bar {
        uint64_t size = 0;     // 0: not implemented
        bool is64 = false;
        bool upper = false;    // the upper half of a 64-bit BAR
    };

    ConfigSpace config_;
    Bar bars_[BAR_COUNT];
    FunctionHost* host_ = nullptr;
    std::recursive_mutex own_lock_;     // used until attached
    uint32_t bdf_ = 0;
    unsigned irq_line_ = 0;
    uint8_t pm_cap_ = 0;
    uint8_t msi_cap_ = 0;
    uint8_t pcie_cap_ = 0;
    uint8_t last_cap_ = 0;
    uint16_t last_ext_cap_ = 0;
    bool removed_ = false;
    bool powered_ = true;
    bool irq_active_ = false;
    bool line_asserted_ = false;
    std::vector<ConfigWrite> config_writes_;
    // Events scheduled by the model and not yet run (token -> event), so the
    // function can cancel them when it goes away.
    std::map<uint64_t, Scheduler::EventId> pending_events_;
    uint64_t next_event_token_ = 1;

    bool accessible() const { return !removed_ && powered_; }
    bool in_d0() const { return power_state() == 0; }
    uint16_t command() const { return uint16_t(config_.read(pci::COMMAND, 2)); }
    bool can_send_msi() const;
    void update_line();
    void send_message();
    void handle_pmcsr_write(unsigned old_state);
    uint8_t link_capability(uint8_t at, uint8_t id);
};

} // namespace hwsim
