// The pq chip model as a PCI function of the simulated machine: pq10, pq20 and
// every pq50 step (profile.h), with identification through register 0x7F,
// the register window with its masks and power domains, the SD and Memory
// Stick interrupt status and enable registers (line or MSI through the
// function), card-detect and write-protect switches, the SD engine over
// cards::SdBus, the ADMA and mapped-chunk DMA engines, a journal with virtual
// time stamps and fault injection.
//
// Everything runs under the machine's lock (the machine calls in with it held,
// events run with it held); the slot and injection calls a test makes from its
// own thread take the lock themselves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "hwsim/cards/ms_bus.h"
#include "hwsim/cards/sd_bus.h"
#include "hwsim/pci_function.h"
#include "hwsim/register_bank.h"
#include "journal.h"
#include "led.h"
#include "profile.h"
#include "registers.h"

namespace hwsim::pq {

class SdEngine;
class MsEngine;

class PqFunction : public PciFunction {
public:
    explicit PqFunction(Variant v);
    ~PqFunction() override;

    const Profile& profile() const { return profile_; }

    // ---- card slots (take the machine's lock) ----
    // Attaches a card to the SD slot (nullptr: empty). With card detect on, a
    // change latches insert or remove in the SD status.
    void insert_sd(cards::SdBus* card);
    void remove_sd() { insert_sd(nullptr); }
    cards::SdBus* sd_card() const { return sd_card_; }
    // Attaches a card to the Memory Stick slot (nullptr: empty); latches
    // insert or remove like the SD slot.
    void insert_ms(cards::MsBus* card);
    void remove_ms() { insert_ms(nullptr); }
    cards::MsBus* ms_card() const { return ms_card_; }
    // The Memory Stick slot's switch alone, without a card behind it.
    void set_ms_present(bool present);
    // Latches a change of the Memory Stick slot's presence (a card that left
    // while the engine drove it).
    void refresh_ms_presence();

    // ---- injection (take the machine's lock) ----
    // Over-current on a slot: SD status bit 8 or Memory Stick status bit 23.
    void inject_over_current(bool sd = true);
    // The engine-reset bits of 0x79 never clear.
    void set_reset_stuck(bool stuck);
    // The next `count` DMA transfers fail with the DMA error bit.
    void set_dma_fault(unsigned count = 1) { dma_faults_ = count; }
    // The firmware's chip-setting byte, configuration 0xEB (bit 7 runtime D3 allowed).
    void set_bios_setting(uint8_t value);
    // Register 0x77 as strapped: 0 means no MSI and no ASPM.
    void set_msi_aspm_strap(uint8_t value);

    // ---- state, for tests and engines ----
    Journal& journal() { return journal_; }
    // A test's trigger, as a logic analyser's: `fire` runs once, on the
    // accessing thread, right after the first register or configuration
    // access that `match` picks (as its journal entry reads) has taken effect.
    void trigger_after(std::function<bool(const JournalEntry&)> match, std::function<void()> fire);
    RegisterBank& regs() { return regs_; }
    uint32_t reg32(uint32_t offset) const;
    uint16_t reg16(uint32_t offset) const { return uint16_t(reg32(offset)); }
    void set_reg32(uint32_t offset, uint32_t value);
    void set_reg16(uint32_t offset, uint16_t value);
    // Card clock in Hz that 0x72 and the PLL make (clock.h); it reaches the
    // SD card while 0x83 is not 0 or the SD engine has a phase on the bus.
    uint32_t card_clock_hz() const;
    // Bound of the engines' data and busy waits set by 0x69 (0: unbounded).
    Nanoseconds hw_timeout() const;
    // What the LED shows now; each change is journalled (Access::led).
    Led led() const { return led_; }
    // Drive strengths of the slot pads, 0x7B..0x7D.
    std::array<uint8_t, 3> pad_drives() const;
    bool sd_slot_powered() const;
    bool ms_present() const { return ms_present_; }
    bool ms_slot_powered() const;

    // ---- services for the engines ----
    void raise_sd(uint32_t bits);
    void raise_ms(uint32_t bits);
    Nanoseconds now() { return scheduler().now(); }
    Scheduler::EventId after(Nanoseconds delay, std::function<void()> fn) { return schedule_in(delay, std::move(fn)); }
    void cancel_event(Scheduler::EventId id) { cancel(id); }
    // Bus-master access; false when nothing moved (bus master off, outside RAM, injected fault).
    bool bus_read(uint32_t pa, void* buf, size_t len);
    bool bus_write(uint32_t pa, const void* buf, size_t len);
    SdEngine& sd() { return *sd_; }
    MsEngine& ms() { return *ms_; }

protected:
    uint64_t bar_read(unsigned bar, uint64_t offset, unsigned size) override;
    void bar_write(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
    void on_config_write(uint16_t offset, unsigned size, uint32_t value) override;
    void on_power_state(unsigned from, unsigned to) override;
    void on_power_lost() override;
    void on_power_restored() override;
    void on_removed() override;

private:
    const Profile profile_;
    RegisterBank regs_;
    Journal journal_;
    cards::SdBus* sd_card_ = nullptr;
    bool ms_present_ = false; // as last latched
    bool ms_switch_ = false;  // set_ms_present
    cards::MsBus* ms_card_ = nullptr;
    bool port_to_ms_ = false; // the data port serves the engine that started last
    unsigned dma_faults_ = 0;
    uint8_t unpowered_wake_ = 0; // 0x52 as it stood when main power went
    Led led_ = Led::off;
    std::unique_ptr<SdEngine> sd_;
    std::unique_ptr<MsEngine> ms_;

    std::function<bool(const JournalEntry&)> trigger_match_;
    std::function<void()> trigger_fire_;

    void define_registers();
    void write_registers(uint64_t offset, unsigned size, uint64_t value);
    // Journals an access that has taken effect and runs a trigger it matches.
    void journal_access(Access access, uint32_t addr, uint32_t value);
    void fire_trigger(const JournalEntry& e);
    uint8_t read_byte(uint32_t offset);
    uint8_t live_value(uint32_t offset, uint8_t stored) const;
    void after_write(uint32_t offset, unsigned size);
    bool detect_on() const { return regs_.peek(reg::kCardDetect) & reg::kDetectOn; }
    void slot_changed(bool sd, bool present);
    bool wake_armed(bool inserted) const;
    void raise(uint32_t status, uint32_t enable, uint32_t bits);
    uint16_t line_levels() const;
    void update_irq();
    void update_mirror();
    void update_led();
    void engine_reset(uint8_t bits);
};

} // namespace hwsim::pq
