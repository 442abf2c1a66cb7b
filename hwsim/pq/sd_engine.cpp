#include "sd_engine.h"

#include <algorithm>

#include "pq_function.h"

namespace hwsim::pq {

namespace {

// Bits 7:6 of 0x86: 0 legacy timing (default or high speed by clock, the SDR
// timing of the clock above 50 MHz), 1 SDR,
// 2 DDR50, 3 SDR104 timing whatever the clock.
cards::Timing timing_of(uint8_t delay, uint32_t hz)
{
    switch (delay >> 6) {
    case 1:
        return hz > 100000000 ? cards::Timing::Sdr104
               : hz > 50000000 ? cards::Timing::Sdr50
               : hz > 25000000 ? cards::Timing::Sdr25
                               : cards::Timing::Sdr12;
    case 2: return cards::Timing::Ddr50;
    case 3: return cards::Timing::Sdr104;
    default:
        // Legacy timing at UHS clocks samples as the SDR timing of the clock.
        return hz > 100000000 ? cards::Timing::Sdr104
               : hz > 50000000 ? cards::Timing::Sdr50
               : hz > 25000000 ? cards::Timing::HighSpeed
                               : cards::Timing::DefaultSpeed;
    }
}

unsigned width_of(uint8_t v) { return (v & 0x10) ? 8 : (v & 0x20) ? 4 : 1; }

} // namespace

void SdEngine::schedule(Nanoseconds delay, std::function<void()> fn)
{
    event_ = chip_.after(delay, [this, fn = std::move(fn)] {
        event_ = 0;
        fn();
    });
}

cards::SdBus* SdEngine::reachable_card()
{
    cards::SdBus* card = chip_.sd_card();
    const RegisterBank& r = chip_.regs();
    if (!card || !card->present() || !chip_.sd_slot_powered() || r.peek(reg::kCardSelect) != reg::kSdSlot)
        return nullptr;
    return card;
}

// The card keeps whatever it was told; power is told only when it changes
// (powering on starts the card idle).
void SdEngine::sync_bus()
{
    cards::SdBus* card = chip_.sd_card();
    if (card != told_) {
        told_ = card;
        powered_ = false; // a new card (or none) sits in the slot: its bus starts unpowered
    }
    if (!card)
        return;
    const bool on = chip_.sd_slot_powered() && card->present();
    if (on != powered_) {
        powered_ = on;
        card->set_power(on, cards::Voltage::V3_3);
    }
    if (!on)
        return;
    const RegisterBank& r = chip_.regs();
    // The clock runs freely while software last wrote 0x83 other than 0, and
    // always while a command or data phase is on the bus.
    const uint32_t hz = (clock_free_ || phase_ != Phase::idle) ? chip_.card_clock_hz() : 0;
    card->set_clock(hz);
    card->set_bus_width(width_of(r.peek(reg::kSdBusWidth)));
    card->set_signalling(r.peek(reg::kSdSignal18) & 1 ? cards::Voltage::V1_8 : cards::Voltage::V3_3);
    const uint8_t delay = r.peek(reg::kSdClockDelay);
    card->set_timing(timing_of(delay, hz));
    card->set_sample_phase((delay & 0x0F) * (cards::kPhaseCount / 16));
    // The chip has no transmit phase control: it drives CMD and DAT half a
    // clock period after the edge.
    card->set_drive_phase(kDrivePhase);
}

void SdEngine::bus_changed() { sync_bus(); }

void SdEngine::start_command()
{
    abort();
    phase_ = Phase::command;
    sync_bus();
    const RegisterBank& r = chip_.regs();
    const uint8_t index = r.peek(reg::kSdCommand) & 0x3F;
    const uint32_t raw = chip_.reg32(reg::kSdArgument);
    const uint32_t arg = __builtin_bswap32(raw);
    const uint8_t control = r.peek(reg::kSdCmdControl);
    data_armed_ = (r.peek(reg::kSdXferCtrl) & reg::kXferStart) && !(r.peek(reg::kSdXferCtrl) & reg::kXferWrite);
    chip_.journal().add(chip_.now(), Access::sd_command, index, arg);
    cards::SdBus* card = chip_.card_clock_hz() ? reachable_card() : nullptr;
    if (!card) {
        schedule(kNoResponseTime, [this] { command_done(cards::CommandResult{}, false); });
        return;
    }
    cards::CommandResult res = card->command(index, arg);
    if ((control & reg::kRespMask) == 0) {
        // No response expected: the command ends when its frame is out.
        res.status = cards::CommandStatus::Ok;
        res.length = 0;
    }
    const bool check_crc = (control & reg::kRespMask) == reg::kResp48Crc || (control & reg::kRespMask) == reg::kResp136;
    const Nanoseconds bound = chip_.hw_timeout();
    if (bound && res.busy_time > bound) {
        // DAT0 held past the hardware time-out: the command times out there.
        schedule(res.bus_time + bound, [this] { command_done(cards::CommandResult{}, false); });
        return;
    }
    if (res.busy_time == cards::kForever) {
        // DAT0 never released and no time-out bound: software's time-out ends it.
        return;
    }
    const Nanoseconds answer = res.status == cards::CommandStatus::Timeout ? kNoResponseTime : res.bus_time;
    const Nanoseconds t = answer + res.busy_time;
    schedule(t, [this, res, check_crc] { command_done(res, check_crc); });
}

void SdEngine::command_done(const cards::CommandResult& res, bool check_crc)
{
    phase_ = Phase::idle;
    if (res.status == cards::CommandStatus::Timeout) {
        data_armed_ = false;
        sync_bus();
        chip_.raise_sd(irq::kCommandDone | irq::kNoResponse);
        return;
    }
    // Response bytes after the index byte, most significant first, from 0x30.
    const size_t payload = res.length > 1 ? res.length - 1 : 0;
    for (size_t i = 0; i < 16; i++)
        chip_.regs().poke(reg::kSdResponse + uint32_t(i), i < payload ? res.bytes[1 + i] : 0);
    if (check_crc && res.status == cards::CommandStatus::CrcError) {
        data_armed_ = false;
        sync_bus();
        chip_.raise_sd(irq::kCommandDone | irq::kResponseCrc);
        return;
    }
    if (data_armed_) {
        data_armed_ = false;
        start_data();
    } else {
        sync_bus();
    }
    chip_.raise_sd(irq::kCommandDone);
}

void SdEngine::transfer_control(uint8_t value)
{
    clock_free_ = value != 0;
    sync_bus();
    if (!(value & reg::kXferStart))
        return;
    if (phase_ == Phase::command) {
        data_armed_ = !(value & reg::kXferWrite) || data_armed_;
        return;
    }
    idle_armed_ = true;
    start_data();
    idle_armed_ = false;
}

// A read phase armed while the engine is idle waits for the card's start
// bit: when the card has nothing to send, it starts after the next command's
// response instead (0x83 bit 0 stays set until a phase moves data).
bool SdEngine::wait_for_command(cards::DataStatus status)
{
    if (!idle_armed_ || status != cards::DataStatus::Timeout)
        return false;
    phase_ = Phase::idle;
    data_armed_ = true;
    sync_bus();
    return true;
}

// One data phase: 0x6C bytes by DMA, or at most one block by PIO.
void SdEngine::start_data()
{
    const RegisterBank& r = chip_.regs();
    const uint8_t ctl = r.peek(reg::kSdXferCtrl);
    writing_ = ctl & reg::kXferWrite;
    dma_ = ctl & reg::kXferDma;
    if (dma_) {
        dma_total_ = chip_.reg32(reg::kByteCount);
        dma_moved_ = 0;
        dma_waiting_ = false;
        cursor_.start();
        phase_ = Phase::data;
        sync_bus();
        buf_pos_ = 0;
        if (dma_total_ == 0)
            finish_data(cards::DataStatus::Ok);
        else if (writing_)
            dma_gather();
        else
            dma_read_block();
        return;
    }
    buf_len_ = std::min<size_t>(chip_.reg32(reg::kByteCount), kBlock);
    buf_.assign(buf_len_, 0);
    buf_pos_ = 0;
    phase_ = Phase::data;
    if (writing_) {
        chip_.raise_sd(irq::kWriteReady);
        return;
    }
    cards::SdBus* card = chip_.card_clock_hz() ? reachable_card() : nullptr;
    if (!card) {
        schedule(kNoResponseTime, [this] { finish_data(cards::DataStatus::Timeout); });
        return;
    }
    const cards::DataResult res = card->read_block(buf_.data(), buf_len_);
    if (wait_for_command(res.status))
        return;
    schedule(read_time(res), [this, status = res.status] { finish_data(status); });
}

void SdEngine::finish_data(cards::DataStatus status)
{
    phase_ = Phase::idle;
    dma_waiting_ = false;
    // The start bit is spent once a phase has run.
    chip_.regs().poke(reg::kSdXferCtrl, chip_.regs().peek(reg::kSdXferCtrl) & ~reg::kXferStart);
    sync_bus();
    switch (status) {
    case cards::DataStatus::Ok:
        chip_.raise_sd(writing_ || dma_ ? irq::kTransferDone : irq::kReadReady | irq::kTransferDone);
        break;
    case cards::DataStatus::CrcError: chip_.raise_sd(irq::kTransferDone | irq::kDataCrc); break;
    case cards::DataStatus::Timeout: chip_.raise_sd(irq::kTransferDone | irq::kDataTimeout); break;
    }
}

uint32_t SdEngine::port_read(unsigned size)
{
    // Once the block is read out, the port repeats its first bytes (the MMC
    // bus test's reply is taken from there).
    if (buf_pos_ >= buf_len_ && buf_len_ > 0 && !writing_) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size && i < buf_len_; i++)
            v |= uint32_t(buf_[i]) << (8 * i);
        return v;
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < size && buf_pos_ < buf_len_; i++)
        v |= uint32_t(buf_[buf_pos_++]) << (8 * i);
    return v;
}

void SdEngine::port_write(unsigned size, uint32_t value)
{
    if (!writing_ || phase_ != Phase::data)
        return;
    for (unsigned i = 0; i < size && buf_pos_ < buf_len_; i++)
        buf_[buf_pos_++] = uint8_t(value >> (8 * i));
    if (buf_pos_ < buf_len_)
        return;
    cards::SdBus* card = chip_.card_clock_hz() ? reachable_card() : nullptr;
    if (!card) {
        schedule(kNoResponseTime, [this] { finish_data(cards::DataStatus::Timeout); });
        return;
    }
    const cards::DataResult res = card->write_block(buf_.data(), buf_len_);
    schedule_write_end(res, [this, status = res.status] { finish_data(status); });
}

// A read block the card does not send is reported when the hardware time-out
// runs out (without one, after the no-response time).
Nanoseconds SdEngine::read_time(const cards::DataResult& res) const
{
    if (res.status != cards::DataStatus::Timeout)
        return res.bus_time;
    const Nanoseconds bound = chip_.hw_timeout();
    return bound ? bound : kNoResponseTime;
}

// A written block ends when the card releases DAT0; a card busy for longer
// than the hardware time-out ends the phase there with a data time-out, and
// one that never releases it, with no time-out bound, never ends it
// (software's time-out does).
void SdEngine::schedule_write_end(const cards::DataResult& res, std::function<void()> done)
{
    const Nanoseconds bound = chip_.hw_timeout();
    if (bound && res.busy_time > bound) {
        schedule(res.bus_time + bound, [this] { finish_data(cards::DataStatus::Timeout); });
        return;
    }
    if (res.busy_time == cards::kForever)
        return;
    schedule(res.bus_time + res.busy_time, std::move(done));
}

void SdEngine::abort()
{
    if (event_)
        chip_.cancel_event(event_);
    event_ = 0;
    phase_ = Phase::idle;
    data_armed_ = false;
    dma_waiting_ = false;
}

// ---------------------------------------------------------------- DMA

// Moves the rest of the staged block between buf_ and memory. False when the
// phase stops here: it waits for the next mapped chunk (DMA step raised) or a
// run could not be had or moved (DMA error, the phase ends).
bool SdEngine::dma_run(bool to_memory)
{
    while (buf_pos_ < buf_len_) {
        const DmaCursor::Step step = cursor_.next();
        if (step == DmaCursor::Step::wait) {
            dma_waiting_ = true;
            chip_.raise_sd(irq::kDmaStep);
            return false;
        }
        const uint32_t n = std::min<uint32_t>(cursor_.length(), uint32_t(buf_len_ - buf_pos_));
        const bool moved = step == DmaCursor::Step::run &&
                           (to_memory ? chip_.bus_write(cursor_.address(), buf_.data() + buf_pos_, n)
                                      : chip_.bus_read(cursor_.address(), buf_.data() + buf_pos_, n));
        if (!moved) {
            phase_ = Phase::idle;
            sync_bus();
            chip_.raise_sd(irq::kTransferDone | irq::kDmaError);
            return false;
        }
        cursor_.take(n);
        buf_pos_ += n;
    }
    return true;
}

void SdEngine::dma_read_block()
{
    buf_len_ = std::min<size_t>(dma_total_ - dma_moved_, kBlock);
    buf_.assign(buf_len_, 0);
    buf_pos_ = 0;
    cards::SdBus* card = reachable_card();
    if (!card) {
        schedule(kNoResponseTime, [this] { finish_data(cards::DataStatus::Timeout); });
        return;
    }
    const cards::DataResult res = card->read_block(buf_.data(), buf_len_);
    if (dma_moved_ == 0 && wait_for_command(res.status))
        return;
    schedule(read_time(res), [this, status = res.status] {
        if (status != cards::DataStatus::Ok)
            finish_data(status);
        else
            dma_deliver();
    });
}

void SdEngine::dma_deliver()
{
    if (!dma_run(true))
        return;
    dma_moved_ += uint32_t(buf_len_);
    if (dma_moved_ >= dma_total_)
        finish_data(cards::DataStatus::Ok);
    else
        dma_read_block();
}

void SdEngine::dma_gather()
{
    if (buf_pos_ == 0) {
        buf_len_ = std::min<size_t>(dma_total_ - dma_moved_, kBlock);
        buf_.assign(buf_len_, 0);
    }
    if (!dma_run(false))
        return;
    cards::SdBus* card = reachable_card();
    if (!card) {
        schedule(kNoResponseTime, [this] { finish_data(cards::DataStatus::Timeout); });
        return;
    }
    const cards::DataResult res = card->write_block(buf_.data(), buf_len_);
    schedule_write_end(res, [this, status = res.status] {
        if (status != cards::DataStatus::Ok) {
            finish_data(status);
            return;
        }
        dma_moved_ += uint32_t(buf_len_);
        buf_pos_ = 0;
        if (dma_moved_ >= dma_total_)
            finish_data(cards::DataStatus::Ok);
        else
            dma_gather();
    });
}

void SdEngine::chunk_mapped()
{
    cursor_.chunk_mapped();
    if (phase_ != Phase::data || !dma_ || !dma_waiting_)
        return;
    dma_waiting_ = false;
    if (writing_)
        dma_gather();
    else
        dma_deliver();
}

} // namespace hwsim::pq
