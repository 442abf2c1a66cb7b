// Handlers of the commands SD and MMC cards share, named after the standards.
#include <algorithm>

#include "sd_card.h"

namespace hwsim::cards {

void SdCard::go_idle_state(uint32_t, Reply& r)
{
    // A reset, not a power cycle: the signalling level, the lock and data
    // waiting in the write cache stay.
    const Voltage level = signalling_;
    const bool was_locked = locked_;
    auto cache = std::move(cache_);
    reset_volatile();
    powered_ = true;
    signalling_ = level;
    locked_ = was_locked;
    cache_ = std::move(cache);
    r.silent = true;
}

void SdCard::all_send_cid(uint32_t, Reply& r)
{
    state_ = CardState::Ident;
    r.reg = profile_.cid.data();
}

void SdCard::select_deselect_card(uint32_t arg, Reply& r)
{
    if (rca_ != 0 && addressed(arg)) {
        // Selecting is a move out of stand-by or disconnect; a card already
        // selected (transfer, data, programming) takes it as illegal.
        if (state_ == CardState::Stby)
            state_ = CardState::Tran;
        else if (state_ == CardState::Dis)
            state_ = CardState::Prg;
        else
            reject(r);
        return;
    }
    // Another card's address (or 0): this card lets go of the bus silently.
    if (state_ == CardState::Tran || state_ == CardState::Data)
        state_ = CardState::Stby;
    else if (state_ == CardState::Prg)
        state_ = CardState::Dis;
    xfer_ = {};
    r.silent = true;
}

void SdCard::send_csd(uint32_t arg, Reply& r)
{
    r.silent = !addressed(arg);
    r.reg = csd_.data();
}

void SdCard::send_cid(uint32_t arg, Reply& r)
{
    r.silent = !addressed(arg);
    r.reg = profile_.cid.data();
}

void SdCard::stop_transmission(uint32_t, Reply& r)
{
    const bool writing = xfer_.dir == Transfer::Dir::Write;
    end_transfer();
    if (writing) {
        // Busy from the end of the response until every block received is programmed.
        if (busy_until_ == kForever) {
            r.busy = kForever;
            return;
        }
        const Nanoseconds response_end = now() + command_time(ResponseType::R1b, bus_.clock_hz);
        const Nanoseconds done = std::max(busy_until_, write_ended(now()));
        r.busy = done > response_end ? done - response_end : 0;
    }
}

// With bit 15 (SEND_TASK_STATUS) and the queue on, the answer is the task status: a bit
// per queued task that is ready for execution.
void SdCard::send_status(uint32_t arg, Reply& r)
{
    r.silent = !addressed(arg);
    if ((arg & 0x8000) && queue_on()) {
        r.word = task_status();
        r.word_as_is = true;
    }
}

void SdCard::go_inactive_state(uint32_t arg, Reply& r)
{
    if (addressed(arg))
        state_ = CardState::Inactive;
    r.silent = true;
}

void SdCard::set_blocklen(uint32_t arg, Reply& r)
{
    if (arg == 0 || arg > 512)
        r.errors |= status::kBlockLenError;
    else
        block_len_ = arg;
}

void SdCard::read_single_block(uint32_t arg, Reply& r)
{
    open_media(false, arg, 1, r);
}

void SdCard::read_multiple_block(uint32_t arg, Reply& r)
{
    open_media(false, arg, block_count_, r);
}

void SdCard::set_block_count(uint32_t arg, Reply& r)
{
    if (profile_.is_sd() && !(profile_.scr[3] & 0x02)) { // SCR CMD_SUPPORT: CMD23
        reject(r);
        return;
    }
    block_count_ = profile_.is_sd() ? arg : arg & 0xFFFF;
}

void SdCard::write_block_cmd(uint32_t arg, Reply& r)
{
    open_media(true, arg, 1, r);
}

void SdCard::write_multiple_block(uint32_t arg, Reply& r)
{
    open_media(true, arg, block_count_, r);
}

void SdCard::program_csd(uint32_t, Reply& r)
{
    open_write(16, &SdCard::csd_written, r);
}

void SdCard::csd_written()
{
    // Only FILE_FORMAT_GRP, COPY, PERM/TMP_WRITE_PROTECT and FILE_FORMAT may
    // change; COPY and PERM_WRITE_PROTECT are one-time. The card computes its
    // own CRC byte and ignores the one sent.
    Reg128 next{};
    std::copy(xfer_.buffer.begin(), xfer_.buffer.end(), next.begin());
    bool ok = true;
    for (unsigned byte = 0; byte < 14; ++byte)
        ok = ok && next[byte] == csd_[byte];
    for (unsigned bit : {csd::kCopy, csd::kPermWriteProtect})
        ok = ok && !(field(csd_, bit, bit) && !field(next, bit, bit));
    if (ok) {
        csd_[14] = next[14];
        seal_crc(csd_);
    } else {
        pending_errors_ |= status::kCsdOverwrite;
    }
    end_transfer();
}

void SdCard::erase_start(uint32_t arg, Reply& r)
{
    uint64_t offset = 0;
    if (media_address(arg, &offset, r))
        erase_first_ = offset;
    erase_last_ = kForever;
}

void SdCard::erase_end(uint32_t arg, Reply& r)
{
    uint64_t offset = 0;
    if (erase_first_ == kForever)
        r.errors |= status::kEraseSeqError;
    else if (media_address(arg, &offset, r))
        erase_last_ = offset;
}

void SdCard::erase(uint32_t, Reply& r)
{
    const uint64_t first = erase_first_, last = erase_last_;
    erase_first_ = erase_last_ = kForever;
    if (first == kForever || last == kForever) {
        r.errors |= status::kEraseSeqError;
        return;
    }
    if (last < first) {
        r.errors |= status::kEraseParam;
        return;
    }
    if (write_protected()) {
        r.errors |= status::kWpEraseSkip;
        return;
    }
    const uint64_t unit = profile_.block_addressed() ? 512 : block_len_;
    flush_cache();
    if (!media_->fill(first, last - first + unit, profile_.erased_byte()))
        pending_errors_ |= status::kError;
    state_ = CardState::Prg;
    r.busy = profile_.erase_busy;
}

// Over SD-TRAN the lock block is as long as the data command's blocks (CMD16 sets it on
// the legacy bus only).
void SdCard::lock_unlock(uint32_t, Reply& r)
{
    open_write(tran_ ? tran_block_len_ : block_len_, &SdCard::lock_block_written, r);
}

void SdCard::app_cmd(uint32_t arg, Reply& r)
{
    if (!addressed(arg)) {
        r.silent = true;
        return;
    }
    app_pending_ = true;
    r.errors |= status::kAppCmd;
}

} // namespace hwsim::cards
