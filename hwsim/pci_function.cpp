/*
 * Gives a PCI function its common behaviour: configuration access, power states, BAR decoding,
 * interrupts, wake, events and DMA. The machine calls in, the standard registers are handled here,
 * and a device model adds its own part through the bar_ and on_ hooks. Changes to power,
 * configuration or the interrupt condition lead to update_line, which reports to the host only
 * when the line really changes. While the function is not accessible, reads give all ones and
 * writes are dropped.
 */
#include "pci_function.h"

#include <cstring>
#include <stdexcept>

namespace hwsim {

namespace {

uint32_t all_ones(unsigned size)
{
    return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
}

bool overlaps(uint16_t offset, unsigned size, uint16_t reg, unsigned reg_size)
{
    return offset < reg + reg_size && reg < offset + size;
}

} // namespace

PciFunction::~PciFunction()
{
    // Queued callbacks hold `this`, so none may outlive the object.
    if (host_)
        for (const auto& entry : pending_events_)
            host_->scheduler().cancel(entry.second);
}

std::recursive_mutex& PciFunction::lock()
{
    // Once attached, the function shares its host's lock; its own serves only before that.
    return host_ ? host_->lock() : own_lock_;
}

// ---- Configuration access ----

uint32_t PciFunction::config_read(uint16_t offset, unsigned size)
{
    if (!accessible())
        return all_ones(size);
    uint32_t value = config_.read(offset, size);
    // The hook gets the value by reference, so a model can change what software reads without
    // changing the stored bytes.
    on_config_read(offset, size, value);
    return value;
}

void PciFunction::config_write(uint16_t offset, unsigned size, uint32_t value)
{
    if (!accessible())
        return;
    // Logged before the masks apply, so the entry holds what software wrote, not what took effect.
    config_writes_.push_back({host_ ? host_->scheduler().now() : 0, offset, uint8_t(size), value});
    // Must be read before the write replaces the state bits; handle_pmcsr_write needs it to undo a
    // refused change.
    const unsigned old_state = power_state();
    config_.write(offset, size, value);
    if (pm_cap_ && overlaps(offset, size, pm_cap_ + pci::PM_PMCSR, 2))
        handle_pmcsr_write(old_state);
    // Runs after the power state is settled, since the write may have changed that state, INTx
    // disable or MSI enable.
    update_line();
    on_config_write(offset, size, value);
}

unsigned PciFunction::power_state() const
{
    if (!pm_cap_)
        return 0;
    return config_.read(pm_cap_ + pci::PM_PMCSR, 2) & pci::PMCSR_POWER_STATE;
}

// A write of a state the function does not support, or of anything but D0 while
// in D3hot, leaves the state as it was (the write itself completes normally).
void PciFunction::handle_pmcsr_write(unsigned old_state)
{
    const uint16_t at = pm_cap_ + pci::PM_PMCSR;
    const unsigned requested = power_state();
    if (requested == old_state)
        return;
    const uint16_t pmc = uint16_t(config_.read(pm_cap_ + pci::PM_PMC, 2));
    // D0 and D3hot need no capability bit; D1 and D2 do.
    const bool supported = (requested != 1 || (pmc & pci::PMC_D1)) && (requested != 2 || (pmc & pci::PMC_D2));
    const bool allowed = old_state != 3 || requested == 0;
    if (!supported || !allowed) {
        const uint32_t pmcsr = config_.read(at, 2);
        // Puts back only the state bits, so other PMCSR bits changed by the same write keep their
        // new values.
        config_.store(at, 2, (pmcsr & ~uint32_t(pci::PMCSR_POWER_STATE)) | old_state);
        return;
    }
    on_power_state(old_state, requested);
}

// ---- Memory access ----

PhysAddr PciFunction::bar_address(unsigned bar) const
{
    // 0 means that nothing is decoded here; decodes skips such a BAR. The upper half of a 64-bit
    // BAR is read with its lower half.
    if (bar >= BAR_COUNT || bars_[bar].size == 0 || bars_[bar].upper)
        return 0;
    const uint16_t reg = uint16_t(pci::BAR0 + 4 * bar);
    // The low four bits of a memory BAR are type flags, not address.
    PhysAddr address = config_.read(reg, 4) & ~PhysAddr(0xF);
    if (bars_[bar].is64)
        address |= PhysAddr(config_.read(reg + 4, 4)) << 32;
    return address;
}

bool PciFunction::decodes(PhysAddr pa, unsigned size, unsigned* bar, uint64_t* offset) const
{
    if (!(command() & pci::COMMAND_MEMORY_SPACE))
        return false;
    for (unsigned i = 0; i < BAR_COUNT; i++) {
        const PhysAddr base = bar_address(i);
        // The whole access must fit: in a BAR of 0x1000 bytes, 4 bytes at offset 0xFFE do not
        // match.
        if (base == 0 || pa < base || pa - base >= bars_[i].size || bars_[i].size - (pa - base) < size)
            continue;
        *bar = i;
        *offset = pa - base;
        return true;
    }
    return false;
}

uint64_t PciFunction::mmio_read(unsigned bar, uint64_t offset, unsigned size)
{
    // Unlike configuration space, memory answers only in D0.
    if (!accessible() || !in_d0())
        return size >= 8 ? ~uint64_t(0) : all_ones(size);
    return bar_read(bar, offset, size);
}

void PciFunction::mmio_write(unsigned bar, uint64_t offset, unsigned size, uint64_t value)
{
    if (!accessible() || !in_d0())
        return;
    bar_write(bar, offset, size, value);
}

// ---- Removal and main power ----

void PciFunction::remove()
{
    if (removed_)
        return;
    // Set before update_line, so that a line still asserted is released. Removal is final:
    // power_off and power_on do nothing afterwards.
    removed_ = true;
    update_line();
    on_removed();
}

void PciFunction::power_off()
{
    if (!powered_ || removed_)
        return;
    powered_ = false;
    update_line();
    on_power_lost();
}

void PciFunction::power_on()
{
    if (powered_ || removed_)
        return;
    // The registers are back at their power-up values before the hook runs, and the line is worked
    // out last, from whatever the hook set up.
    config_.reset_keeping_sticky();
    powered_ = true;
    on_power_restored();
    update_line();
}

// ---- Interrupts and wake ----

bool PciFunction::msi_enabled() const
{
    return msi_cap_ && (config_.read(msi_cap_ + pci::MSI_CONTROL, 2) & pci::MSI_CONTROL_ENABLE);
}

bool PciFunction::can_send_msi() const
{
    // An MSI is a memory write by the function, so it needs bus mastering.
    return accessible() && in_d0() && msi_enabled() && (command() & pci::COMMAND_BUS_MASTER);
}

// The Interrupt Status bit shows the INTx condition whether or not INTx is
// disabled; the line itself is driven only in D0, with MSI off and INTx allowed.
void PciFunction::update_line()
{
    const bool intx = irq_active_ && !msi_enabled();
    if (accessible()) {
        const uint32_t status = config_.read(pci::STATUS, 2);
        config_.store(pci::STATUS, 2, intx ? status | pci::STATUS_INTERRUPT : status & ~uint32_t(pci::STATUS_INTERRUPT));
    }
    const bool assert = intx && accessible() && in_d0() && !(command() & pci::COMMAND_INTX_DISABLE) &&
                        config_.read(pci::INTERRUPT_PIN, 1) != 0;
    // The host counts the functions asserting a line, so reporting the same level twice would
    // upset its count.
    if (assert == line_asserted_)
        return;
    line_asserted_ = assert;
    if (host_)
        host_->route_line(*this, assert);
}

void PciFunction::send_message()
{
    if (host_)
        host_->route_message(*this, 0);
}

void PciFunction::set_interrupt_active(bool active)
{
    // INTx follows the level, but a message goes out only on the rising edge; setting an active
    // interrupt active again sends nothing.
    const bool rising = active && !irq_active_;
    irq_active_ = active;
    update_line();
    if (rising && can_send_msi())
        send_message();
}

void PciFunction::retrigger_interrupt()
{
    // Sends another message for a condition that never dropped; INTx needs none, as its line stays
    // asserted.
    if (irq_active_ && can_send_msi())
        send_message();
}

void PciFunction::signal_pme()
{
    if (!pm_cap_ || removed_)
        return;
    const uint16_t pmc = uint16_t(config_.read(pm_cap_ + pci::PM_PMC, 2));
    // The PME support bits for D0 to D3hot are adjacent, so a shift by the state picks the right
    // one: 2 gives D2. Without main power the D3cold bit decides.
    const uint16_t needed = powered_ ? uint16_t(pci::PMC_PME_D0 << power_state()) : pci::PMC_PME_D3COLD;
    if (!(pmc & needed))
        return;
    const uint16_t at = pm_cap_ + pci::PM_PMCSR;
    // The status bit is set even with PME disabled; the enable bit decides only whether the host
    // is told.
    const uint32_t pmcsr = config_.read(at, 2) | pci::PMCSR_PME_STATUS;
    config_.store(at, 2, pmcsr);
    if ((pmcsr & pci::PMCSR_PME_ENABLE) && host_)
        host_->route_pme(*this);
}

// ---- Machine services ----

Scheduler& PciFunction::scheduler()
{
    if (!host_)
        throw std::logic_error("PCI function used before it is attached to a machine");
    return host_->scheduler();
}

Scheduler::EventId PciFunction::schedule_in(Nanoseconds delay, std::function<void()> fn)
{
    // The callback needs a key for its pending entry before the scheduler has returned an id,
    // hence a separate token.
    const uint64_t token = next_event_token_++;
    const Scheduler::EventId id = scheduler().schedule_in(delay, [this, token, fn = std::move(fn)] {
        std::lock_guard<std::recursive_mutex> guard(lock());
        // Erased before fn runs, so the destructor does not cancel an event that has already
        // fired. After removal the event is dropped.
        pending_events_.erase(token);
        if (!removed_)
            fn();
    });
    pending_events_.emplace(token, id);
    return id;
}

void PciFunction::cancel(Scheduler::EventId id)
{
    // Entries are keyed by token, so the id has to be searched for.
    for (auto it = pending_events_.begin(); it != pending_events_.end(); ++it) {
        if (it->second == id) {
            pending_events_.erase(it);
            break;
        }
    }
    scheduler().cancel(id);
}

bool PciFunction::dma_read(PhysAddr pa, void* buffer, size_t length)
{
    // DMA needs bus mastering, as MSI does; when this returns false, the buffer is untouched.
    if (!host_ || !accessible() || !(command() & pci::COMMAND_BUS_MASTER))
        return false;
    const uint8_t* src = host_->memory().host(pa, length);
    if (!src)
        return false;
    std::memcpy(buffer, src, length);
    return true;
}

bool PciFunction::dma_write(PhysAddr pa, const void* buffer, size_t length)
{
    if (!host_ || !accessible() || !(command() & pci::COMMAND_BUS_MASTER))
        return false;
    uint8_t* dst = host_->memory().host(pa, length);
    if (!dst)
        return false;
    std::memcpy(dst, buffer, length);
    return true;
}

// ---- Default hooks: a function with no behaviour of its own ----

uint64_t PciFunction::bar_read(unsigned, uint64_t, unsigned size)
{
    return size >= 8 ? ~uint64_t(0) : all_ones(size);
}

void PciFunction::bar_write(unsigned, uint64_t, unsigned, uint64_t) {}
void PciFunction::on_config_read(uint16_t, unsigned, uint32_t&) {}
void PciFunction::on_config_write(uint16_t, unsigned, uint32_t) {}
void PciFunction::on_power_state(unsigned, unsigned) {}
void PciFunction::on_link_partner_changed() {}
void PciFunction::on_power_lost() {}
void PciFunction::on_power_restored() {}
void PciFunction::on_removed() {}

} // namespace hwsim
