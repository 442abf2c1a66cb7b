// Data blocks on DAT: register blocks, media reads and writes, the eMMC
// write cache.
#include <algorithm>
#include <cstring>

#include "sd_card.h"

namespace hwsim::cards {

namespace {
// Clock cycles between a register-read command and its data block (NAC).
constexpr uint64_t kRegisterAccessClocks = 8;
} // namespace

void SdCard::open_read(std::vector<uint8_t> block, Reply&)
{
    xfer_ = {};
    xfer_.dir = Transfer::Dir::Read;
    xfer_.block_len = block.size();
    xfer_.buffer = std::move(block);
    xfer_.blocks_left = 1;
    xfer_.command = cmd_index_;
    xfer_.app = cmd_app_;
    xfer_.occurrence = cmd_occurrence_;
    state_ = CardState::Data;
}

void SdCard::open_write(size_t len, void (SdCard::*on_written)(), Reply&)
{
    xfer_ = {};
    xfer_.dir = Transfer::Dir::Write;
    xfer_.block_len = len;
    xfer_.blocks_left = 1;
    xfer_.command = cmd_index_;
    xfer_.app = cmd_app_;
    xfer_.occurrence = cmd_occurrence_;
    xfer_.on_written = on_written;
    state_ = CardState::Rcv;
}

bool SdCard::media_address(uint32_t arg, uint64_t* offset, Reply& r) const
{
    uint64_t a = arg;
    if (profile_.block_addressed()) {
        a = (uint64_t(address_ext_) << 32 | arg) * 512;
    } else if (a % block_len_) {
        r.errors |= status::kAddressError;
        return false;
    }
    if (a >= profile_.capacity()) {
        r.errors |= status::kOutOfRange;
        return false;
    }
    *offset = a;
    return true;
}

bool SdCard::write_protected() const
{
    if (field(csd_, csd::kPermWriteProtect, csd::kPermWriteProtect) ||
        field(csd_, csd::kTmpWriteProtect, csd::kTmpWriteProtect))
        return true;
    // SD_CARD_TYPE 1: a ROM card.
    return profile_.is_sd() && profile_.sd_status[2] == 0 && profile_.sd_status[3] == 1;
}

void SdCard::open_media(bool write, uint32_t arg, uint32_t count, Reply& r)
{
    uint64_t offset = 0;
    const bool addressed_ok = media_address(arg, &offset, r);
    address_ext_ = 0;
    block_count_ = 0;
    if (!addressed_ok)
        return;
    const size_t len = profile_.block_addressed() ? 512 : block_len_;
    if (write && write_protected()) {
        r.errors |= status::kWpViolation;
        return;
    }
    if (write && len != 512) { // no partial block writes
        r.errors |= status::kBlockLenError;
        return;
    }
    xfer_ = {};
    xfer_.dir = write ? Transfer::Dir::Write : Transfer::Dir::Read;
    xfer_.media = true;
    xfer_.block_len = len;
    xfer_.address = offset;
    xfer_.blocks_left = count;
    xfer_.command = cmd_index_;
    xfer_.app = cmd_app_;
    xfer_.occurrence = cmd_occurrence_;
    state_ = write ? CardState::Rcv : CardState::Data;
}

// A single-block read, and every block of a queued read task, goes out on DAT right after
// the response whether or not the host clocks it in: once that time has passed the card
// is done with the transfer (a host that gave the task's data up finds the card back in
// the transfer state).
void SdCard::note_block_send(Nanoseconds response_time)
{
    const bool task = xfer_.prefetched;
    if (xfer_.dir != Transfer::Dir::Read || xfer_.block != 0 || xfer_.sent_by != 0 || bus_.clock_hz == 0 ||
        (!task && xfer_.blocks_left != 1))
        return;
    const Nanoseconds access = task          ? xfer_.task_wait
                               : xfer_.media ? profile_.read_latency
                                             : clock_time(kRegisterAccessClocks, bus_.clock_hz);
    const Nanoseconds block = std::max(block_time(xfer_.block_len, bus_.width, is_ddr(bus_.timing), bus_.clock_hz),
                                       xfer_.media ? profile_.block_read : 0);
    xfer_.sent_by = now() + response_time + access + block * xfer_.blocks_left;
}

void SdCard::end_transfer()
{
    const bool wrote = xfer_.dir == Transfer::Dir::Write;
    // The write command's blocks are kept once it ends; a store that cannot take them
    // is the command's error.
    if (wrote && xfer_.media && !media_->flush())
        pending_errors_ |= status::kError;
    if (xfer_.switch_mode)
        mode_ = xfer_.next_mode;
    xfer_ = {};
    state_ = wrote ? CardState::Prg : CardState::Tran;
}

bool SdCard::read_media_block(uint8_t* buf)
{
    auto hit = cache_.find(xfer_.address);
    if (hit != cache_.end()) {
        std::memcpy(buf, hit->second.data(), xfer_.block_len);
        return true;
    }
    return media_->read(xfer_.address, buf, xfer_.block_len);
}

bool SdCard::write_cache_on() const
{
    return profile_.is_sd() ? sd_cache_on() : (ext_csd_[ext_csd::kCacheCtrl] & 1);
}

bool SdCard::write_media_block(const uint8_t* buf)
{
    if (write_cache_on()) {
        cache_[xfer_.address].assign(buf, buf + xfer_.block_len);
        return true;
    }
    return media_->write(xfer_.address, buf, xfer_.block_len);
}

void SdCard::read_through_cache(uint64_t offset, uint8_t* buf, size_t len) const
{
    media_->read(offset, buf, len);
    for (const auto& [at, block] : cache_) {
        const uint64_t from = std::max(at, offset), to = std::min(at + block.size(), offset + len);
        if (from < to)
            std::memcpy(buf + (from - offset), block.data() + (from - at), to - from);
    }
}

void SdCard::abandon_transfer()
{
    if (xfer_.dir == Transfer::Dir::None)
        return;
    if (xfer_.dir == Transfer::Dir::Write && xfer_.media && busy_until_ != kForever)
        busy_until_ = std::max(busy_until_, write_ended(now()));
    end_transfer();
}

Nanoseconds SdCard::write_ended(Nanoseconds at)
{
    return write_cache_on() ? writeback_.close(at) : program_.drain(at);
}

void SdCard::flush_cache()
{
    for (const auto& [offset, block] : cache_)
        if (!media_->write(offset, block.data(), block.size()))
            pending_errors_ |= status::kError;
    if (!media_->flush())
        pending_errors_ |= status::kError;
    cache_.clear();
}

// What every data block starts with: the card present, powered, clocked and in a
// transfer of this direction, and a removal or power loss injected at this block
// happening now. False when no block moves; *fault is the block's injected fault.
bool SdCard::data_block_starts(Transfer::Dir dir, const Fault** fault)
{
    settle();
    if (!present_ || !powered_ || on_pcie_ || (bus_.clock_hz == 0 && !tran_) || xfer_.dir != dir)
        return false;
    *fault = faults_.data_fault(xfer_.command, xfer_.app, xfer_.occurrence, xfer_.block);
    if (*fault && (*fault)->kind == FaultKind::Removal) {
        remove();
        return false;
    }
    if (*fault && (*fault)->kind == FaultKind::PowerLoss) {
        lose_power();
        power_up();
        return false;
    }
    return true;
}

DataResult SdCard::read_block(uint8_t* buf, size_t len)
{
    DataResult res;
    const Fault* f = nullptr;
    if (!data_block_starts(Transfer::Dir::Read, &f))
        return res;
    data_clock_hz_ = bus_.clock_hz;
    const uint32_t hz = bus_.clock_hz;
    const size_t blen = xfer_.block_len;
    std::vector<uint8_t> data(blen);
    bool media_ok = true;
    if (xfer_.media) {
        if (xfer_.address + blen > profile_.capacity()) {
            // An open read ran past the end: nothing more is sent.
            pending_errors_ |= status::kOutOfRange;
            end_transfer();
            return res;
        }
        media_ok = read_media_block(data.data());
    } else if (xfer_.area) {
        if (xfer_.address + blen > xfer_.area->size()) {
            pending_errors_ |= status::kOutOfRange;
            end_transfer();
            return res;
        }
        data.assign(xfer_.area->begin() + long(xfer_.address), xfer_.area->begin() + long(xfer_.address + blen));
    } else {
        data = xfer_.buffer;
    }
    std::memcpy(buf, data.data(), std::min(len, blen));
    const bool bad = !media_ok || len != blen || data_garbled(true) || (f && f->kind == FaultKind::DataCrc);
    res.status = bad ? DataStatus::CrcError : DataStatus::Ok;
    Nanoseconds access = xfer_.block                   ? 0
                         : xfer_.prefetched            ? xfer_.task_wait
                         : xfer_.media                 ? profile_.read_latency
                                                       : clock_time(kRegisterAccessClocks, hz);
    if (xfer_.media && xfer_.block) {
        // The card has each further block ready `block_read` after the one before.
        const Nanoseconds ready = xfer_.card_ready + profile_.block_read;
        access = ready > now() ? ready - now() : 0;
    }
    xfer_.card_ready = now() + access;
    res.bus_time = access + block_time(blen, bus_.width, is_ddr(bus_.timing), hz);
    if (xfer_.media || xfer_.area)
        xfer_.address += blen;
    ++xfer_.block;
    if (xfer_.blocks_left && --xfer_.blocks_left == 0)
        end_transfer();
    return res;
}

DataResult SdCard::write_block(const uint8_t* buf, size_t len)
{
    DataResult res;
    const Fault* f = nullptr;
    if (!data_block_starts(Transfer::Dir::Write, &f))
        return res;
    data_clock_hz_ = bus_.clock_hz;
    const uint32_t hz = bus_.clock_hz;
    res.bus_time = block_time(len, bus_.width, is_ddr(bus_.timing), hz) + crc_status_time(hz) +
                   (xfer_.block == 0 ? xfer_.task_wait : 0);
    const Nanoseconds received = now() + res.bus_time;
    const bool last = xfer_.blocks_left == 1;
    const bool length_ok = xfer_.bus_test ? len >= 1 && len <= 8 : len == xfer_.block_len;
    if (!length_ok || data_garbled(false) || (f && f->kind == FaultKind::DataCrc)) {
        // Negative CRC status: the block is dropped. A single-block command
        // ends (programming what it had received); an open write waits for
        // the next block or CMD12.
        res.status = DataStatus::CrcError;
        if (last) {
            if (xfer_.media && busy_until_ != kForever)
                busy_until_ = std::max(busy_until_, write_ended(received));
            end_transfer();
        }
        return res;
    }
    res.status = DataStatus::Ok;
    Nanoseconds busy = 0;
    if (xfer_.media) {
        Nanoseconds ready = received;
        if (xfer_.address + len > profile_.capacity()) {
            pending_errors_ |= status::kOutOfRange;
        } else if (!write_media_block(buf) || (last && !media_->flush())) {
            res.status = DataStatus::CrcError; // the store did not take it
        } else {
            // A cache takes the block while it has room; its pages are written back as
            // the card programs written data.
            ready = (write_cache_on() ? writeback_ : program_).block_received(xfer_.address, len, received);
        }
        if (last)
            ready = std::max(ready, write_ended(received));
        busy = ready - received;
        xfer_.address += len;
    } else if (xfer_.area) {
        if (xfer_.address + len > xfer_.area->size())
            pending_errors_ |= status::kOutOfRange;
        else
            std::copy(buf, buf + len, xfer_.area->begin() + long(xfer_.address));
        xfer_.address += len;
        busy = profile_.write.page_program;
    } else {
        xfer_.buffer.assign(buf, buf + len);
        busy = xfer_.bus_test ? 0 : profile_.write.page_program;
    }
    if (f && f->kind == FaultKind::Busy)
        busy = f->busy;
    res.busy_time = busy;
    if (busy)
        busy_until_ = busy == kForever ? kForever : now() + res.bus_time + busy;
    ++xfer_.block;
    auto on_written = xfer_.on_written;
    if (xfer_.blocks_left && --xfer_.blocks_left == 0) {
        if (on_written) {
            (this->*on_written)();
            return res;
        }
        end_transfer();
    }
    return res;
}

} // namespace hwsim::cards
