/*
 * Models a card reader as a PCI function: accesses to BAR 0 become register changes, engine starts
 * and interrupts. A register write stores its bytes, then after_write looks at which registers it
 * touched and starts or informs the SD and Memory Stick engines, refreshes the LED or re-evaluates
 * the interrupt. The engines report back through raise_sd and raise_ms, which latch status bits
 * that status and enable together turn into one interrupt. Card changes come in through the insert
 * calls and end as an interrupt or a PME, depending on power state. Accesses go into a journal, on
 * which a one-shot trigger can act.
 */
#include "pq_function.h"

#include <utility>

#include "clock.h"
#include "hwsim/pci_regs.h"
#include "ms_engine.h"
#include "sd_engine.h"

namespace hwsim::pq {

namespace {

// D0 and D3hot; PME from D0, D3hot and D3cold (card detect runs on aux power).
constexpr uint16_t kPmc = 0x0003 | pci::PMC_PME_D0 | pci::PMC_PME_D3HOT | pci::PMC_PME_D3COLD;
constexpr uint8_t kPmCap = 0x40, kMsiCap = 0x50, kPcieCap = 0x70;
constexpr uint32_t kLinkCapsAspm = 0x00000C00; // L0s and L1
constexpr uint16_t kLtrCap = 0x100, kL1ssCap = 0x108;
constexpr uint16_t kBiosSetting = 0xEB, kCdMirrorDefault = 0xEC;
constexpr uint32_t kL1ssCaps = 0x0000001F;
constexpr uint8_t kL1ssEnables = 0x0F;
constexpr uint8_t kMsiAspmSupported = 0x01;

// True when the access touches the byte at reg; the end is exclusive. A 4-byte access at 0x90
// covers 0x93 but not 0x94.
bool covers(uint32_t offset, unsigned size, uint32_t reg) { return reg >= offset && reg < offset + size; }

} // namespace

// The pq:: is needed because the member profile() hides the free function. profile_ is declared
// first in the class, so it is ready before everything that depends on the variant.
PqFunction::PqFunction(Variant v) : profile_(pq::profile(v)), regs_(reg::kRegisterCount, reg::kAuxFirst, reg::kAuxLast)
{
    set_identity(ids::PQ_VENDOR_ID, profile_.device_id, ids::PQ_READER_CLASS_CODE, ids::PQ_REVISION_ID,
                 ids::PQ_VENDOR_ID, profile_.device_id);
    add_memory_bar(0, reg::kWindowSize);
    set_interrupt_pin(1);
    add_pm_capability(kPmCap, kPmc);
    add_msi_capability(kMsiCap, false);
    add_pcie_capability(kPcieCap, pci::PcieType::Endpoint, kLinkCapsAspm, profile_.ltr ? pci::DEVICE_CAPS2_LTR : 0);
    if (profile_.ltr) {
        add_ltr_capability(kLtrCap);
        add_l1ss_capability(kL1ssCap, kL1ssCaps);
    }
    // On the first pq50 step the control byte is 0x110 = 0x108 + 8, inside the L1SS capability
    // that was just added, so its mask is left alone here. Only a byte behind the capability, such
    // as 0x118, needs its own write mask.
    if (profile_.l1ss_control && profile_.l1ss_control >= kL1ssCap + pci::L1SS_LENGTH)
        config().set_write_mask(profile_.l1ss_control, 1, kL1ssEnables);
    config().set_write_mask(kCdMirrorDefault, 1, 0xFF);
    define_registers();
    sd_ = std::make_unique<SdEngine>(*this);
    ms_ = std::make_unique<MsEngine>(*this);
}

PqFunction::~PqFunction() = default;

// ---------------------------------------------------------------- registers

void PqFunction::define_registers()
{
    // The entries read: offset, read-only bits, write-one-to-clear bits, self-clearing bits, reset
    // value. Status registers are defined byte by byte, so software can clear bits with an access
    // of any width.
    for (uint32_t b = 0; b < 4; b++) {
        regs_.define({reg::kSdStatus + b, 0, 0xFF});
        regs_.define({reg::kMsStatus + b, 0, 0xFF});
    }
    regs_.define({reg::kEngineReset, reg::kResetGo, 0, reg::kSdSlot | reg::kMsSlot});
    regs_.define({reg::kMsiAspm, 0xFF, 0, 0, kMsiAspmSupported});
    // Only bit 7 can be written (~0x80 = 0x7F is read-only); live_value adds the presence bits on
    // each read.
    regs_.define({reg::kCardDetect, uint8_t(~reg::kDetectOn)}); // presence bits are live
    // 0x84 reads the line levels (a 16-bit read, line_levels); its upper byte
    // is the signalling register 0x85, which software writes.
    regs_.define({reg::kSdLines, 0xFF});
    regs_.define({reg::kChipCapability, 0xFF, 0, 0, profile_.capability});

    // Registers a chip lacks read 0 and ignore writes.
    auto absent = [&](uint32_t first, unsigned count) {
        // A read-only mask of 0xFF with no reset value gives a byte that stays 0. Multi-byte
        // registers need their full width: the five LTR bytes are 0x53 to 0x57.
        for (unsigned i = 0; i < count; i++)
            regs_.define({first + i, 0xFF});
    };
    if (!profile_.adma) {
        absent(reg::kDmaControl, 1);
        absent(reg::kAdmaTable, 4);
    }
    if (!profile_.auto_led)
        absent(reg::kAutoLed, 1);
    if (!profile_.power_down)
        absent(reg::kPowerDown, 1);
    if (!profile_.ltr)
        absent(reg::kLtrControl, 5);
    if (!profile_.pulls)
        absent(reg::kPulls, 1);
    if (!profile_.function_options)
        absent(reg::kFunctionOptions, 1);
    if (!profile_.capability)
        absent(reg::kAspmBypass, 1);
    if (!profile_.cd_mirror)
        absent(reg::kCdMirrorOffset, 2);
    // This branch returns, so a definition that does not concern the PLL has to stand above it, or
    // chips without a PLL would miss it.
    if (!profile_.pll) {
        absent(reg::kPllUpdnCtrl, 1);
        absent(reg::kPllInit, 2);
        absent(reg::kPllStep, 2);
        absent(reg::kPllSdmSel, 1);
        return;
    }
    regs_.define({reg::kPllUpdnCtrl, 0, 0, 0, reg::kPllNoSpreadSpectrum});
    regs_.define({reg::kPllInit, 0, 0, 0, uint8_t(kPllResetPoint.init_count)});
    regs_.define({reg::kPllInit + 1, 0, 0, 0, uint8_t(kPllResetPoint.init_count >> 8)});
    regs_.define({reg::kPllSdmSel, 0, 0, 0, kPllResetPoint.sdm_select});
}

uint32_t PqFunction::reg32(uint32_t offset) const
{
    // Byte 0 is the least significant: 0x78, 0x56, 0x34, 0x12 give 0x12345678.
    uint32_t v = 0;
    for (unsigned i = 0; i < 4; i++)
        v |= uint32_t(regs_.peek(offset + i)) << (8 * i);
    return v;
}

void PqFunction::set_reg32(uint32_t offset, uint32_t value)
{
    // poke goes round the write masks. raise depends on this to set status bits, since a software
    // write of 1 to them clears.
    for (unsigned i = 0; i < 4; i++)
        regs_.poke(offset + i, uint8_t(value >> (8 * i)));
}

void PqFunction::set_reg16(uint32_t offset, uint16_t value)
{
    regs_.poke(offset, uint8_t(value));
    regs_.poke(offset + 1, uint8_t(value >> 8));
}

uint8_t PqFunction::live_value(uint32_t offset, uint8_t stored) const
{
    // Replaces the stored byte where a read must show the state of the chip or slot at that
    // moment. The register bank itself is not changed.
    switch (offset) {
    case reg::kIdentification:
        // Bit 0 as last written selects the answer: 1 gives the chip code, 0 the step.
        return (stored & 1) ? profile_.variant.chip_code : profile_.variant.step;
    case reg::kInterfaceCtrl: {
        const bool protected_ = sd_card_ && sd_card_->present() && sd_card_->write_protect_switch();
        // Bit 0 is the switch, inverted on chips with wp_active_low: there a protected card reads
        // 0, and an unprotected card or an empty slot reads 1. The other bits come back as stored.
        return uint8_t((stored & ~1u) | (protected_ != profile_.wp_active_low ? 1 : 0));
    }
    case reg::kCardDetect: {
        // Presence shows only while detect is on. With both slots filled the register reads 0x80 |
        // 0x01 | 0x08 = 0x89; with detect off it reads 0.
        uint8_t v = stored & reg::kDetectOn;
        if (v && sd_card_ && sd_card_->present())
            v |= reg::kSdSlot;
        if (v && ms_present_)
            v |= reg::kMsSlot;
        return v;
    }
    case reg::kMsInt:
        return ms_->parallel_int();
    default:
        return stored;
    }
}

uint8_t PqFunction::read_byte(uint32_t offset)
{
    return live_value(offset, regs_.read(offset));
}

uint64_t PqFunction::bar_read(unsigned bar, uint64_t offset, unsigned size)
{
    if (bar != 0)
        return ~uint64_t(0);
    uint64_t v = 0;
    // The data port and the line levels are recognised by exact offset, the latter also by size.
    // Any other access is put together byte by byte, and bytes from 0x200 up contribute 0.
    if (offset == reg::kDataPort)
        v = port_to_ms_ ? ms_->port_read(size) : sd_->port_read(size);
    else if (offset == reg::kSdLines && size == 2)
        v = line_levels();
    else
        for (unsigned i = 0; i < size; i++) {
            const uint32_t at = uint32_t(offset) + i;
            if (at < reg::kRegisterCount)
                v |= uint64_t(read_byte(at)) << (8 * i);
        }
    journal_access(Access::read, uint32_t(offset), uint32_t(v));
    return v;
}

// The write is journalled with the time it came; a trigger runs once it has
// taken effect.
void PqFunction::bar_write(unsigned bar, uint64_t offset, unsigned size, uint64_t value)
{
    if (bar != 0)
        return;
    const Nanoseconds at = now();
    // Journalled before the write takes effect, so entries the write causes, such as an LED
    // change, follow it. journal_access would add the entry and fire the trigger in one step,
    // which is too early here.
    journal_.add(at, Access::write, uint32_t(offset), uint32_t(value));
    write_registers(offset, size, value);
    fire_trigger({at, Access::write, uint32_t(offset), uint32_t(value)});
}

void PqFunction::write_registers(uint64_t offset, unsigned size, uint64_t value)
{
    if (offset == reg::kDataPort) {
        if (port_to_ms_)
            ms_->port_write(size, uint32_t(value));
        else
            sd_->port_write(size, uint32_t(value));
        // Port data goes straight to the engine; it is not stored in the register bank and has no
        // after_write effects.
        return;
    }
    for (unsigned i = 0; i < size; i++) {
        const uint32_t at = uint32_t(offset) + i;
        if (at < reg::kRegisterCount)
            regs_.write(at, 0xFF, uint8_t(value >> (8 * i)));
    }
    // Runs once all bytes are stored, so the handlers see the complete new value and not half of a
    // wide write.
    after_write(uint32_t(offset), size);
}

void PqFunction::after_write(uint32_t offset, unsigned size)
{
    // The order of these checks matters when one write spans several registers. A 32-bit write at
    // 0x80 covers 0x81, 0x82 and 0x83: the new bus width is announced first, then transfer control
    // runs, and the command starts last.
    if (covers(offset, size, reg::kEngineReset))
        engine_reset(regs_.peek(reg::kEngineReset));
    for (uint32_t r : {reg::kSdStatus, reg::kSdEnable, reg::kMsStatus, reg::kMsEnable})
        for (uint32_t b = 0; b < 4; b++)
            if (covers(offset, size, r + b)) {
                // Clearing the last enabled status bit has to drop the interrupt, and enabling a
                // bit that is already latched has to assert it. The break leaves only the byte
                // loop, so each register touched is handled once.
                update_irq();
                break;
            }
    if (covers(offset, size, reg::kCdMirrorOffset) || covers(offset, size, reg::kCdMirrorOffset + 1))
        update_mirror();
    for (uint32_t r : {reg::kAutoLed, reg::kGpioLedOutput, reg::kGpioLedLevel})
        if (covers(offset, size, r))
            update_led();
    // The PLL feeds the card clock: a change of its registers changes the clock.
    for (uint32_t r : {reg::kSlotPower1, reg::kSlotPower2, reg::kClockSelect, reg::kClockSelect + 1, reg::kSdBusWidth,
                       reg::kSdSignal18, reg::kSdClockDelay, reg::kCardSelect, reg::kPllUpdnCtrl, reg::kPllInit,
                       reg::kPllInit + 1, reg::kPllSdmSel})
        if (covers(offset, size, r)) {
            sd_->bus_changed();
            ms_->bus_changed();
            break;
        }
    if (covers(offset, size, reg::kMsBusWidth))
        ms_->bus_changed();
    // The top byte completes the address. A 32-bit write starts the chunk at once; with two 16-bit
    // writes the one at 0x02 does. Both engines are told.
    if (covers(offset, size, reg::kDmaAddress + 3)) {
        sd_->chunk_mapped();
        ms_->chunk_mapped();
    }
    if (covers(offset, size, reg::kSdXferCtrl)) {
        // The port is switched before the engine starts, so data it asks for at once already goes
        // the right way.
        port_to_ms_ = false;
        sd_->transfer_control(regs_.peek(reg::kSdXferCtrl));
    }
    if (covers(offset, size, reg::kSdCmdControl)) {
        port_to_ms_ = false;
        sd_->start_command();
    }
    if (covers(offset, size, reg::kMsTpcControl)) {
        port_to_ms_ = true;
        ms_->start_tpc();
    }
}

// A reset stops the slot's engine and returns the DMA mode registers (ADMA
// enable, transfer mode) to 0, so software sets them again after each reset.
void PqFunction::engine_reset(uint8_t bits)
{
    if (bits & reg::kMsSlot)
        ms_->abort();
    if (!(bits & reg::kSdSlot))
        return;
    sd_->abort();
    regs_.poke(reg::kDmaControl, 0);
    set_reg16(reg::kPageCount, 0);
}

// CMD in bit 15, DAT3..0 in bits 3:0, as the card drives them while its slot
// is powered; all low otherwise.
uint16_t PqFunction::line_levels() const
{
    if (!sd_card_ || !sd_card_->present() || !sd_slot_powered())
        return 0;
    const cards::LineLevels l = sd_card_->lines();
    // With CMD and all four data lines high this gives 0x800F.
    return uint16_t((l.cmd ? 0x8000 : 0) | (l.dat & 0x0F));
}

// ---------------------------------------------------------------- interrupts

void PqFunction::update_irq()
{
    // Computed afresh from the four registers, so it has to run after any change to them,
    // including changes made by poke.
    const uint32_t active = (reg32(reg::kSdStatus) & reg32(reg::kSdEnable)) |
                            (reg32(reg::kMsStatus) & reg32(reg::kMsEnable));
    set_interrupt_active(active != 0);
}

void PqFunction::raise(uint32_t status, uint32_t enable, uint32_t bits)
{
    const uint32_t old = reg32(status);
    // Bits that are both enabled and not yet latched. With status 0x01, enable 0x83 and bits 0x80,
    // fresh is 0x80; raising 0x01 again gives 0.
    const uint32_t fresh = bits & ~old & reg32(enable);
    // Sampled before update_irq changes it. If the interrupt was already active, update_irq brings
    // no new assertion, so a fresh bit needs the explicit retrigger below. Disabled bits are still
    // latched and take effect once enabled.
    const bool was_active = interrupt_active();
    set_reg32(status, old | bits);
    update_irq();
    if (fresh && was_active)
        retrigger_interrupt();
}

void PqFunction::raise_sd(uint32_t bits) { raise(reg::kSdStatus, reg::kSdEnable, bits); }
void PqFunction::raise_ms(uint32_t bits) { raise(reg::kMsStatus, reg::kMsEnable, bits); }

// ---------------------------------------------------------------- slots

void PqFunction::slot_changed(bool sd, bool present)
{
    // The mirror follows a change even when detect is off and no interrupt or PME results.
    update_mirror();
    if (removed())
        return;
    // The detect logic hands a change to the interrupt only while card detect
    // is on in D0; otherwise (detect off, outside D0, without main power) to
    // the wake logic, so a wake armed before the function leaves D0 already
    // holds for a change on the way down.
    if (!powered() || power_state() != 0 || !detect_on()) {
        if (wake_armed(present))
            signal_pme();
        return;
    }
    const uint32_t bit = present ? irq::kInsert : irq::kRemove;
    if (sd)
        raise_sd(bit);
    else
        raise(reg::kMsStatus, reg::kMsEnable, bit);
}

// Whether a card change the interrupt does not take signals PME. Chips up to pq50 step A8
// have no per-change enables: any change wakes unless PME autowake is off
// (0x52 bit 4, or 0xF1 bit 1 where the chip has it). From step B8 a change
// wakes only when its enable is set: bits 0/1 (removal/insertion) while
// main power is on, bits 5/6 in D3cold, where the card-detect logic runs on
// aux power and keeps the enables latched when main power went.
bool PqFunction::wake_armed(bool inserted) const
{
    // 0x52 is lost with main power, so on_power_lost saves it for use here. 0xF1 below lies in the
    // aux-retained range and can be read from the bank in either case.
    const uint8_t control = powered() ? regs_.peek(reg::kPowerDown) : unpowered_wake_;
    if (profile_.power_down && (control & reg::kPmeAutowakeOff))
        return false;
    if (profile_.function_options && (regs_.peek(reg::kFunctionOptions) & reg::kFunOptAutowakeOff))
        return false;
    if (!profile_.wake_enables)
        return true;
    // An insertion needs 0x02 while powered but 0x40 without main power; one enable does not stand
    // in for the other.
    if (powered())
        return control & (inserted ? reg::kWakeOnInsert : reg::kWakeOnRemove);
    return control & (inserted ? reg::kWakeOnInsertD3cold : reg::kWakeOnRemoveD3cold);
}

void PqFunction::insert_sd(cards::SdBus* card)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // Presence is read before the pointer is replaced. Exchanging one present card for another
    // therefore tells the engine of a new bus but latches neither insert nor remove.
    const bool was = sd_card_ && sd_card_->present();
    sd_card_ = card;
    sd_->bus_changed();
    const bool is = card && card->present();
    if (was != is)
        slot_changed(true, is);
}

void PqFunction::insert_ms(cards::MsBus* card)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    ms_card_ = card;
    ms_->bus_changed();
    refresh_ms_presence();
}

void PqFunction::set_ms_present(bool present)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    ms_switch_ = present;
    refresh_ms_presence();
}

void PqFunction::refresh_ms_presence()
{
    // The lock is recursive because insert_ms and set_ms_present arrive here already holding it.
    std::lock_guard<std::recursive_mutex> guard(lock());
    // Switch and card are combined: after set_ms_present(true), removing the card leaves the slot
    // present.
    const bool present = ms_switch_ || (ms_card_ && ms_card_->present());
    if (ms_present_ == present)
        return;
    // Stored before slot_changed, since update_mirror and reads of 0x76 take the presence from
    // this field.
    ms_present_ = present;
    ms_->bus_changed();
    slot_changed(false, present);
}

// The chip mirrors the card-detect bits (bit 0 SD, bit 3 Memory Stick) into the
// configuration byte that 0xF8 names, so software can poll them while the
// memory window is off in D3.
void PqFunction::update_mirror()
{
    if (!profile_.cd_mirror)
        return;
    const uint16_t at = reg16(reg::kCdMirrorOffset);
    // Offset 0 means no mirror, and only the first 256 bytes of configuration space can be a
    // target.
    if (at == 0 || at >= 0x100)
        return;
    // Unlike 0x76, this does not depend on detect being on. Both cards present give 0x09.
    const uint8_t bits = uint8_t((sd_card_ && sd_card_->present() ? reg::kSdSlot : 0) | (ms_present_ ? reg::kMsSlot : 0));
    cfg_store(at, 1, bits);
}

// ---------------------------------------------------------------- slot and clock

bool PqFunction::ms_slot_powered() const
{
    // A slot counts as powered only with its bit set in both the power and the output enable
    // register.
    return (regs_.peek(reg::kSlotPower1) & reg::kMsSlot) && (regs_.peek(reg::kSlotPower2) & reg::kMsSlot);
}

bool PqFunction::sd_slot_powered() const
{
    return (regs_.peek(reg::kSlotPower1) & reg::kSdSlot) && (regs_.peek(reg::kSlotPower2) & reg::kSdSlot);
}

uint32_t PqFunction::card_clock_hz() const { return pq::card_clock_hz(profile_, regs_); }

Nanoseconds PqFunction::hw_timeout() const { return pq::hw_timeout(regs_); }

std::array<uint8_t, 3> PqFunction::pad_drives() const
{
    return {regs_.peek(reg::kPadDrive0), regs_.peek(reg::kPadDrive1), regs_.peek(reg::kPadDrive2)};
}

void PqFunction::update_led()
{
    // Compared with the last state shown, so writes that leave the LED as it was add no journal
    // entry.
    const Led now_showing = led_state(profile_, regs_);
    if (now_showing == led_)
        return;
    led_ = now_showing;
    journal_.add(now(), Access::led, 0, uint32_t(led_));
}

bool PqFunction::bus_read(uint32_t pa, void* buf, size_t len)
{
    // Reads and writes draw on the same fault count. An injected fault moves nothing and leaves no
    // journal entry.
    if (dma_faults_) {
        dma_faults_--;
        return false;
    }
    if (!dma_read(pa, buf, len))
        return false;
    // Added directly and not through journal_access, so DMA does not fire a trigger.
    journal_.add(now(), Access::dma, pa, uint32_t(len));
    return true;
}

bool PqFunction::bus_write(uint32_t pa, const void* buf, size_t len)
{
    if (dma_faults_) {
        dma_faults_--;
        return false;
    }
    if (!dma_write(pa, buf, len))
        return false;
    journal_.add(now(), Access::dma, pa, uint32_t(len));
    return true;
}

// ---------------------------------------------------------------- injection

void PqFunction::inject_over_current(bool sd)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    if (sd) {
        raise_sd(irq::kSdOverCurrent);
        return;
    }
    raise(reg::kMsStatus, reg::kMsEnable, irq::kMsOverCurrent);
}

void PqFunction::set_reset_stuck(bool stuck)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    regs_.set_busy_reads(reg::kEngineReset, stuck ? RegisterBank::kNeverClears : 1);
}

void PqFunction::set_bios_setting(uint8_t value)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    config().store_permanent(kBiosSetting, 1, value);
}

void PqFunction::set_msi_aspm_strap(uint8_t value)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    regs_.define({reg::kMsiAspm, 0xFF, 0, 0, value});
}

// ---------------------------------------------------------------- power

void PqFunction::on_config_write(uint16_t offset, unsigned size, uint32_t value)
{
    // The base class applies the write first, so a trigger that matches it sees the new
    // configuration.
    PciFunction::on_config_write(offset, size, value);
    journal_access(Access::config_write, offset, value);
}

void PqFunction::journal_access(Access access, uint32_t addr, uint32_t value)
{
    const JournalEntry e{now(), access, addr, value};
    journal_.add(e.time, e.access, e.addr, e.value);
    fire_trigger(e);
}

void PqFunction::fire_trigger(const JournalEntry& e)
{
    if (!trigger_match_ || !trigger_match_(e))
        return;
    // Both functions are emptied before the callback runs. Accesses the callback makes cannot fire
    // it again, and it may arm a new trigger. A match must come with a callable fire, as calling
    // an empty std::function throws.
    trigger_match_ = nullptr;
    std::exchange(trigger_fire_, nullptr)();
}

void PqFunction::trigger_after(std::function<bool(const JournalEntry&)> match, std::function<void()> fire)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // Replaces a trigger that is still armed; an empty match disarms it.
    trigger_match_ = std::move(match);
    trigger_fire_ = std::move(fire);
}

void PqFunction::on_power_state(unsigned, unsigned) { update_mirror(); }

void PqFunction::on_power_lost()
{
    // Has to come before the power cycle, which resets 0x52.
    unpowered_wake_ = regs_.peek(reg::kPowerDown);
    sd_->abort();
    ms_->abort();
    // Resetting the bank does not pass through after_write, so the engines, the interrupt and the
    // LED are brought up to date by hand below.
    regs_.power_cycle(true);
    sd_->transfer_control(0); // 0x83 is 0 again: the clock stops
    ms_->bus_changed();       // the slot is dark
    update_irq();
    update_led();
}

void PqFunction::on_power_restored() { update_mirror(); }

void PqFunction::on_removed()
{
    // Stops both engines so that no work goes on for a function that is gone. Later card changes
    // still reach slot_changed, which returns after the mirror update.
    sd_->abort();
    ms_->abort();
}

} // namespace hwsim::pq
