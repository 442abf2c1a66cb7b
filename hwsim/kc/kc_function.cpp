#include "kc_function.h"

#include "ids/kc_chips.h"

namespace hwsim::kc {

namespace {

constexpr uint16_t kDeviceIds[kChipCount] = {ids::KC61B_DEVICE_ID, ids::KC31_DEVICE_ID, ids::KC31A_DEVICE_ID,
                                             ids::KC32_DEVICE_ID,  ids::KC53_DEVICE_ID, ids::KC41_DEVICE_ID,
                                             ids::KC41A_DEVICE_ID, ids::KC42_DEVICE_ID, ids::KC42A_DEVICE_ID,
                                             ids::KC51_DEVICE_ID};

// D0 and D3hot, PME from D0, D3hot and D3cold (the card detect runs on aux power).
constexpr uint16_t kPmc = 0x0003 | pci::PMC_PME_D0 | pci::PMC_PME_D3HOT | pci::PMC_PME_D3COLD;

// Vendor configuration byte of the link retrain (kc42): writing bit 1 starts
// a retrain of the link, which completes at once, so the bit reads 0 again.
constexpr uint16_t kRetrain = 0x80E;
constexpr uint8_t kRetrainBusy = 0x02;

} // namespace

KcFunction::KcFunction(ChipId id, Scheduler& sched, PhysicalMemory& mem, bool xd_slot)
    : sched_(*this, sched), mem_(*this, mem)
{
    const uint16_t dev = kDeviceIds[size_t(id)];
    set_identity(ids::KC_VENDOR_ID, dev, ids::KC_READER_CLASS_CODE, ids::KC_REVISION_ID, ids::KC_VENDOR_ID, dev);
    add_memory_bar(0, 4096);
    set_interrupt_pin(1);
    add_pm_capability(0x40, kPmc);
    add_msi_capability(0x50, true);
    // L0s and L1 ASPM; 5 GT/s on kc42, 2.5 GT/s on the others.
    const uint32_t max_speed = id == ChipId::kc42 ? 2 : 1;
    add_pcie_capability(0x70, pci::PcieType::Endpoint, 0x00000C00 | max_speed, 0x00000800);
    const Profile p = xd_slot ? with_xd_slot(id) : profile(id);
    add_ext_capability(0x100, 0x0001, 2, 0x48); // advanced error reporting, first in the list
    if (p.ltr_max)
        add_ltr_capability(uint16_t(p.ltr_max - 4));
    add_l1ss_capability(uint16_t(p.l1ss_ctrl1 - 8), 0x0000001F);
    chip_ = std::make_unique<Chip>(p, sched_, mem_, static_cast<ConfigSpace&>(*this));
    chip_->set_interrupt_out(this);
}

// ---- the chip's view of the machine

Scheduler::EventId KcFunction::BusScheduler::schedule_at(Nanoseconds when, std::function<void()> f)
{
    const Nanoseconds now = clock_.now();
    return fn_.schedule_in(when > now ? when - now : 0, std::move(f));
}

// Id 0 is "nothing scheduled" for the engines.
void KcFunction::BusScheduler::cancel(EventId id)
{
    if (id)
        fn_.PciFunction::cancel(id);
}

uint8_t* KcFunction::BusMemory::host(PhysAddr pa, size_t len)
{
    return fn_.bus_master() ? ram_.host(pa, len) : nullptr;
}

bool KcFunction::bus_master() const
{
    return !removed() && powered() && (peek_config(pci::COMMAND, 2) & pci::COMMAND_BUS_MASTER);
}

// ---- the PCI side

uint64_t KcFunction::bar_read(unsigned bar, uint64_t offset, unsigned size)
{
    return bar == 0 ? chip_->host_read(uint32_t(offset), size) : ~uint64_t(0);
}

void KcFunction::bar_write(unsigned bar, uint64_t offset, unsigned size, uint64_t value)
{
    if (bar == 0)
        chip_->host_write(uint32_t(offset), size, value);
}

void KcFunction::on_power_lost() { chip_->d3cold(); }

void KcFunction::on_power_restored()
{
    if (upstream_)
        upstream_->link_up();
    chip_->link_up();
}

void KcFunction::on_removed() { chip_->remove_reader(); }

void KcFunction::on_config_write(uint16_t, unsigned, uint32_t) { chip_->link_changed(); }

// Without a port above, nothing enables ASPM at the other end.
uint8_t KcFunction::upstream_aspm() const { return upstream_ ? uint8_t(upstream_->link_control() & 0x03) : 0; }

void KcFunction::card_event()
{
    if ((!powered() || power_state() != 0) && chip_->card_wake_enabled())
        signal_pme();
}

unsigned KcFunction::link_speed_limit() const
{
    return chip_->pcie_link_calibrated() ? PciFunction::link_speed_limit() : 1;
}

uint32_t KcFunction::read32(unsigned, uint16_t offset) { return cfg_read(uint16_t(offset & 0xFFC), 4); }

void KcFunction::write32(unsigned, uint16_t offset, uint32_t value, uint8_t byte_enables)
{
    for (unsigned i = 0; i < 4; i++)
        if (byte_enables & (1u << i))
            cfg_store(uint16_t((offset & 0xFFC) + i), 1, (value >> (8 * i)) & 0xFF);
    if ((offset & 0xFFC) == (kRetrain & 0xFFC) && (cfg_read(kRetrain, 1) & kRetrainBusy)) {
        if (upstream_)
            upstream_->retrain();
        cfg_store(kRetrain, 1, cfg_read(kRetrain, 1) & ~kRetrainBusy);
    }
}

} // namespace hwsim::kc
