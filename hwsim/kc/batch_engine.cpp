/*
 * Runs a copied list of command words from scheduler events. start() takes the copy and schedules
 * run(), which works through the entries until the list ends, an entry fails, a check must wait or
 * the engine is stopped. The chip calls resume() when another engine progresses and fail() on a
 * card error. Completion and failure go through finish(), which reports to the chip; stop()
 * reports an abort instead.
 */
#include "batch_engine.h"

#include "chip.h"
#include "layouts.h"

namespace hwsim::kc {

void BatchEngine::start(uint32_t buffer_pa, uint32_t byte_count)
{
    stop();
    // The engine fetches whole words; more than the buffer's 256 words are not fetched.
    size_t count = byte_count / 4;
    if (count > kCmdBufferWords)
        count = kCmdBufferWords;
    buffer_ = buffer_pa;
    words_.clear();
    next_ = 0;
    reads_ = 0;
    running_ = true;
    hang_ = false;
    chip_.unit_started(Chip::kBatchUnit);
    const uint8_t* p = chip_.memory().host(buffer_pa, count * 4);
    if (!p) {
        event_ = chip_.scheduler().schedule_in(kFetchDelay, [this] { finish(irq::kBatchFail); });
        return;
    }
    // Copied before any entry runs, since read-backs land in this same buffer and could overwrite
    // commands not yet executed.
    for (size_t i = 0; i < count; i++)
        words_.push_back(le32(p + 4 * i));
    event_ = chip_.scheduler().schedule_in(kFetchDelay, [this] { run(); });
}

void BatchEngine::stop()
{
    if (!running_)
        return;
    chip_.scheduler().cancel(event_);
    running_ = false;
    chip_.unit_aborted(Chip::kBatchUnit);
}

void BatchEngine::resume()
{
    if (running_ && next_ < words_.size() && !hang_) {
        chip_.scheduler().cancel(event_);
        // Scheduled rather than called, so run() is not entered from inside itself.
        event_ = chip_.scheduler().schedule_in(0, [this] { run(); });
    }
}

void BatchEngine::fail()
{
    if (!running_)
        return;
    chip_.scheduler().cancel(event_);
    event_ = 0;
    finish(irq::kBatchFail);
}

void BatchEngine::run()
{
    event_ = 0;
    if (!running_)
        return;
    while (next_ < words_.size()) {
        const HostCmdWord w = HostCmdWord::decode(words_[next_]);
        if (w.type == CmdType::read) {
            const uint8_t v = chip_.reg_read(w.addr, Access::batch_read);
            uint8_t* out = chip_.memory().host(buffer_ + 1 + reads_, 1);
            if (out)
                *out = v;
            reads_++;
        } else if (w.type == CmdType::write) {
            chip_.reg_write(w.addr, w.mask, w.value, Access::batch_write);
        } else if (w.type == CmdType::check) {
            // reg_view() adds no journal entry and has no read side effects, so a waiting check
            // can be tested repeatedly.
            const uint8_t v = chip_.reg_view(w.addr);
            if ((v & w.mask) != w.value) {
                // Returning leaves next_ on this entry, so the next run() starts by testing it
                // again.
                if (chip_.engines_busy())
                    return; // re-evaluated by resume()
                chip_.journal().add(chip_.scheduler().now(), Access::batch_check, 0xC000 | w.addr, v);
                finish(irq::kBatchFail);
                return;
            }
            chip_.journal().add(chip_.scheduler().now(), Access::batch_check, 0xC000 | w.addr, v);
        } else {
            finish(irq::kBatchFail); // type 3 is not a command
            return;
        }
        next_++;
        if (!running_)
            return; // a write entry stopped the engine
    }
    finish(0);
}

void BatchEngine::finish(uint32_t fail_bits)
{
    if (!running_)
        return;
    const Chip::BatchFault fault = chip_.take_batch_fault();
    if (fault == Chip::BatchFault::hang) {
        // running_ stays true, so the chip still counts this unit as busy and a DMA that finishes
        // meanwhile raises no completion interrupt either.
        hang_ = true; // never completes; only a stop ends it
        return;
    }
    if (fault == Chip::BatchFault::fail)
        fail_bits |= irq::kBatchFail;
    running_ = false;
    chip_.unit_finished(Chip::kBatchUnit, fail_bits);
}

} // namespace hwsim::kc
