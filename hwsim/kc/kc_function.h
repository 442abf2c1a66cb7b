// The kc chip as a PCI function of the simulated machine: identity from the
// shared ids table, BAR 0 with the host window, PM (PME from D0, D3hot and,
// with aux power, D3cold), MSI and PCI Express capabilities (PCI Express at
// 0x70, the offset the chip code uses), L1 PM substates and LTR where the
// profile places them. Configuration space is the function's own, so the
// chip's configuration window, the bus interface, ECAM and the configuration
// ports all see the same bytes.
//
// The chip reaches the machine only through the function: its events run
// with the machine's lock held and are dropped once the reader is removed,
// its DMA needs Bus Master Enable (and main power), its interrupt condition
// becomes the INTx line or an MSI edge, and a card change outside D0 is a PME while
// the chip's wake enables allow it.
// When main power returns the link comes up and the chip applies its
// autoload space (autoload.cpp).
#pragma once

#include <memory>

#include "chip.h"
#include "hwsim/pci_function.h"
#include "hwsim/pci_root_port.h"

namespace hwsim::kc {

class KcFunction : public PciFunction, private ConfigSpace, private InterruptOut {
public:
    // `xd_slot`: the test chip with the xD slot on (profile.h, `with_xd_slot`).
    KcFunction(ChipId id, Scheduler& sched, PhysicalMemory& mem, bool xd_slot = false);
    Chip& chip() { return *chip_; }
    // The root port whose link leads here: the chip's own retrain request
    // (configuration byte 0x80E bit 1) retrains it, and it comes up again
    // when main power returns.
    void set_upstream(RootPort* port) { upstream_ = port; }

protected:
    // Capped at 2.5 GT/s while the chip's PHY lacks its calibration (kc42).
    unsigned link_speed_limit() const override;
    void on_power_lost() override;
    void on_power_restored() override;
    void on_removed() override;
    // Link Control of either end may change the link's ASPM.
    void on_config_write(uint16_t offset, unsigned size, uint32_t value) override;
    void on_link_partner_changed() override { chip_->link_changed(); }
    // kc::ConfigSpace: the window reaches this function's configuration space.
    uint32_t read32(unsigned fn, uint16_t offset) override;
    void write32(unsigned fn, uint16_t offset, uint32_t value, uint8_t byte_enables) override;
    uint8_t upstream_aspm() const override;

private:
    // The machine's clock, with events routed through the function.
    class BusScheduler final : public Scheduler {
    public:
        BusScheduler(KcFunction& fn, Scheduler& clock) : fn_(fn), clock_(clock) {}
        Nanoseconds now() const override { return clock_.now(); }
        EventId schedule_at(Nanoseconds when, std::function<void()> f) override;
        void cancel(EventId id) override;

    private:
        KcFunction& fn_;
        Scheduler& clock_;
    };
    // The machine's memory as the function's bus master sees it.
    class BusMemory final : public PhysicalMemory {
    public:
        BusMemory(KcFunction& fn, PhysicalMemory& ram) : fn_(fn), ram_(ram) {}
        PhysAddr base() const override { return ram_.base(); }
        size_t size() const override { return ram_.size(); }
        uint8_t* host(PhysAddr pa, size_t len) override;
        bool phys(const void* p, PhysAddr* pa) const override { return ram_.phys(p, pa); }
        bool allocate(size_t len, size_t align, PhysAddr highest, PhysAddr* pa) override
        {
            return ram_.allocate(len, align, highest, pa);
        }
        void release(PhysAddr pa) override { ram_.release(pa); }

    private:
        KcFunction& fn_;
        PhysicalMemory& ram_;
    };

    BusScheduler sched_;
    BusMemory mem_;
    std::unique_ptr<Chip> chip_;
    RootPort* upstream_ = nullptr;

    bool bus_master() const;
    uint64_t bar_read(unsigned bar, uint64_t offset, unsigned size) override;
    void bar_write(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
    // kc::InterruptOut: the function turns the condition into line or message.
    void set_level(bool asserted) override { set_interrupt_active(asserted); }
    void message() override {}
    void card_event() override;
};

} // namespace hwsim::kc
