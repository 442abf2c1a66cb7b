#include "ms_engine.h"

#include <algorithm>

#include "pq_function.h"

namespace hwsim::pq {

namespace {

unsigned width_of(uint8_t v)
{
    switch (v & 0x03) {
    case 1: return 4;
    case 3: return 8;
    default: return 1;
    }
}

bool long_data(uint8_t code) { return code == cards::tpc::kReadLongData || code == cards::tpc::kWriteLongData; }

} // namespace

void MsEngine::schedule(Nanoseconds delay, std::function<void()> fn)
{
    event_ = chip_.after(delay, [this, fn = std::move(fn)] {
        event_ = 0;
        fn();
    });
}

cards::MsBus* MsEngine::reachable_card()
{
    cards::MsBus* card = chip_.ms_card();
    if (!card || !card->present() || !chip_.ms_slot_powered() ||
        chip_.regs().peek(reg::kCardSelect) != reg::kMsSlot || chip_.card_clock_hz() == 0)
        return nullptr;
    return card;
}

// The card is powered while both stages of the slot are on; it keeps what it
// was told until that changes.
void MsEngine::sync_bus()
{
    cards::MsBus* card = chip_.ms_card();
    if (card != told_) {
        told_ = card;
        powered_ = false;
    }
    if (!card)
        return;
    const bool on = chip_.ms_slot_powered() && card->present();
    if (on != powered_) {
        powered_ = on;
        card->set_power(on);
    }
    if (!on)
        return;
    card->set_clock(chip_.card_clock_hz());
    card->set_bus_width(width_of(chip_.regs().peek(reg::kMsBusWidth)));
}

void MsEngine::bus_changed() { sync_bus(); }

uint8_t MsEngine::parallel_int() const
{
    cards::MsBus* card = chip_.ms_card();
    if (!card || width_of(chip_.regs().peek(reg::kMsBusWidth)) == 1 || !card->present())
        return 0;
    const uint8_t i = card->int_reg();
    return uint8_t(((i & cards::msint::kCed) ? 0x01 : 0) | ((i & cards::msint::kErr) ? 0x02 : 0) |
                   ((i & cards::msint::kBreq) ? 0x04 : 0) | ((i & cards::msint::kCmdnk) ? 0x08 : 0));
}

// A long-data TPC of several pages runs on the bus one page at a time, the
// engine waiting for the card's data request (BREQ) between pages; any other
// TPC is one transfer of the whole count.
size_t MsEngine::unit() const
{
    if (long_data(code_) && buf_.size() > kPage && buf_.size() % kPage == 0)
        return kPage;
    return buf_.size();
}

size_t MsEngine::pages() const { return unit() ? buf_.size() / unit() : 1; }

void MsEngine::start_tpc()
{
    abort();
    sync_bus();
    const RegisterBank& r = chip_.regs();
    code_ = r.peek(reg::kMsTpc) & 0x0F;
    const uint8_t ctl = r.peek(reg::kMsTpcControl);
    dma_ = ctl & reg::kTpcDma;
    wait_int_ = ctl & reg::kTpcWaitInt;
    writing_ = cards::tpc::is_write(code_);
    buf_.assign(chip_.reg32(reg::kByteCount), 0);
    buf_pos_ = 0;
    page_ = 0;
    data_ready_ = false;
    chip_.journal().add(chip_.now(), Access::ms_tpc, code_, uint32_t(buf_.size()));
    if (!reachable_card() || buf_.empty()) {
        phase_ = Phase::pages;
        schedule(kNoResponseTime, [this] { finish(irq::kMsTimeout); });
        return;
    }
    if (dma_)
        cursor_.start();
    if (!writing_) {
        phase_ = Phase::pages;
        run_next_unit();
        return;
    }
    if (!dma_) {
        phase_ = Phase::pio_write;
        chip_.raise_ms(irq::kWriteReady);
        return;
    }
    phase_ = Phase::dma_gather;
    if (dma_move(false, buf_.size())) {
        phase_ = Phase::pages;
        run_next_unit();
    }
}

void MsEngine::run_next_unit()
{
    cards::MsBus* card = reachable_card();
    if (!card) {
        schedule(kNoResponseTime, [this] { finish(irq::kMsTimeout); });
        return;
    }
    const size_t n = unit();
    const cards::MsResult res = card->run_tpc(code_, buf_.data() + page_ * n, n);
    chip_.refresh_ms_presence();
    page_++;
    const bool last = page_ >= pages();
    switch (res.status) {
    case cards::MsStatus::Timeout:
        // No handshake: waited for up to the hardware time-out, without one
        // for the no-response time.
        if (!times_out(res.bus_time, cards::kForever))
            schedule(std::max(res.bus_time, kNoResponseTime), [this] { finish(irq::kMsTimeout); });
        return;
    case cards::MsStatus::CrcError:
        schedule(res.bus_time, [this] { finish(irq::kMsCrc); });
        return;
    case cards::MsStatus::Ok: break;
    }
    // The card holding the bus busy before its data is a wait for the card too.
    if (times_out(res.bus_time - res.ready_time, res.ready_time))
        return;
    schedule(res.bus_time, [this, int_time = res.int_time, last] { unit_on_bus(int_time, last); });
}

// The card keeps the engine waiting `wait` after `lead` of bus time. Past the
// hardware time-out of 0x69 the engine gives up there and ends the TPC with
// the time-out bit; true when it does. 0x69 = 0 bounds nothing.
bool MsEngine::times_out(Nanoseconds lead, Nanoseconds wait)
{
    const Nanoseconds bound = chip_.hw_timeout();
    if (bound == 0 || wait <= bound)
        return false;
    schedule(lead + bound, [this] { finish(irq::kMsTimeout); });
    return true;
}

// A unit has crossed the bus: a DMA read stores it, then the engine waits for INT.
void MsEngine::unit_on_bus(Nanoseconds int_time, bool last)
{
    if (!writing_ && dma_) {
        held_int_ = int_time;
        held_last_ = last;
        phase_ = Phase::dma_deliver;
        if (!dma_move(true, page_ * unit()))
            return;
        phase_ = Phase::pages;
    }
    after_unit(int_time, last);
}

void MsEngine::after_unit(Nanoseconds int_time, bool last)
{
    if (last) {
        if (!writing_ && !dma_) {
            data_ready_ = true;
            chip_.raise_ms(irq::kReadReady);
        }
        if (!wait_int_) {
            finish(0);
            return;
        }
    }
    if (times_out(0, int_time))
        return;
    if (int_time == cards::kForever)
        return; // the card never raises INT and nothing bounds the wait: software's time-out ends the TPC
    schedule(int_time, [this, last] {
        cards::MsBus* card = reachable_card();
        const uint8_t i = card ? card->int_reg() : 0;
        const bool more = (i & cards::msint::kBreq) && !(i & (cards::msint::kErr | cards::msint::kCmdnk));
        if (last || !more)
            finish(0); // a card that stops asking ends the TPC early; its INT tells why
        else
            run_next_unit();
    });
}

void MsEngine::finish(uint32_t error_bits)
{
    phase_ = Phase::idle;
    chip_.raise_ms(irq::kTransferDone | error_bits);
}

// Moves buf_[buf_pos_, upto) between the buffer and memory. False when the
// TPC stops here: it waits for the next mapped chunk (DMA end raised) or the
// memory could not be reached (the TPC ends with the DMA error).
bool MsEngine::dma_move(bool to_memory, size_t upto)
{
    while (buf_pos_ < upto) {
        const DmaCursor::Step step = cursor_.next();
        if (step == DmaCursor::Step::wait) {
            chip_.raise_ms(irq::kDmaStep);
            return false;
        }
        const uint32_t n = std::min<uint32_t>(cursor_.length(), uint32_t(upto - buf_pos_));
        const bool moved = step == DmaCursor::Step::run &&
                           (to_memory ? chip_.bus_write(cursor_.address(), buf_.data() + buf_pos_, n)
                                      : chip_.bus_read(cursor_.address(), buf_.data() + buf_pos_, n));
        if (!moved) {
            finish(irq::kMsDmaError);
            return false;
        }
        cursor_.take(n);
        buf_pos_ += n;
    }
    return true;
}

void MsEngine::chunk_mapped()
{
    cursor_.chunk_mapped();
    if (phase_ == Phase::dma_gather) {
        if (dma_move(false, buf_.size())) {
            phase_ = Phase::pages;
            run_next_unit();
        }
    } else if (phase_ == Phase::dma_deliver) {
        if (dma_move(true, page_ * unit())) {
            phase_ = Phase::pages;
            after_unit(held_int_, held_last_);
        }
    }
}

uint32_t MsEngine::port_read(unsigned size)
{
    uint32_t v = 0;
    if (!data_ready_ || writing_)
        return v;
    for (unsigned i = 0; i < size && buf_pos_ < buf_.size(); i++)
        v |= uint32_t(buf_[buf_pos_++]) << (8 * i);
    return v;
}

void MsEngine::port_write(unsigned size, uint32_t value)
{
    if (phase_ != Phase::pio_write)
        return;
    for (unsigned i = 0; i < size && buf_pos_ < buf_.size(); i++)
        buf_[buf_pos_++] = uint8_t(value >> (8 * i));
    if (buf_pos_ < buf_.size())
        return;
    phase_ = Phase::pages;
    run_next_unit();
}

void MsEngine::abort()
{
    if (event_)
        chip_.cancel_event(event_);
    event_ = 0;
    phase_ = Phase::idle;
}

} // namespace hwsim::pq
