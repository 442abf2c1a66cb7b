// CMD42 LOCK_UNLOCK: the data block that sets, clears or checks the password
// and locks, unlocks or force-erases the card.
//
// Block layout: byte 0 flags (bit 0 SET_PWD, bit 1 CLR_PWD, bit 2
// LOCK_UNLOCK, bit 3 ERASE), byte 1 PWDS_LEN, then the password bytes. To
// replace a password the block carries the old password followed by the new.
// Any refusal sets LOCK_UNLOCK_FAILED in the next status.
#include <algorithm>

#include "sd_card.h"

namespace hwsim::cards {

namespace {
constexpr uint8_t kSetPwd = 0x01, kClrPwd = 0x02, kLockUnlock = 0x04, kErase = 0x08;
constexpr size_t kMaxPassword = 16;
} // namespace

void SdCard::lock_block_written()
{
    const std::vector<uint8_t>& b = xfer_.buffer;
    const uint8_t flags = b.size() > 0 ? b[0] : 0;
    const size_t len = b.size() > 1 ? b[1] : 0;
    // PWDS_LEN may not run past the block.
    const bool fits = len + 2 <= b.size();
    const std::vector<uint8_t> given = fits ? std::vector<uint8_t>(b.begin() + 2, b.begin() + 2 + long(len)) : std::vector<uint8_t>{};
    const bool matches = !password_.empty() && given == password_;

    bool ok = false;
    if (flags & kErase) {
        // The forced erase carries no password: its block may be the flags byte alone.
        // Forced erase: only on its own and only on a locked card.
        ok = flags == kErase && locked_;
        if (ok) {
            flush_cache();
            if (!media_->fill(0, profile_.capacity(), profile_.erased_byte()))
                pending_errors_ |= status::kError;
            password_.clear();
            locked_ = false;
            busy_until_ = now() + profile_.erase_busy;
        }
    } else if (!fits) {
        ok = false;
    } else if ((flags & kSetPwd) && (flags & kClrPwd)) {
        ok = false;
    } else if (flags & kSetPwd) {
        const size_t old = password_.size();
        ok = len > old && len - old <= kMaxPassword && std::equal(password_.begin(), password_.end(), given.begin());
        if (ok) {
            password_.assign(given.begin() + long(old), given.end());
            if (flags & kLockUnlock)
                locked_ = true;
        }
    } else if (flags & kClrPwd) {
        ok = matches;
        if (ok) {
            password_.clear();
            locked_ = false;
        }
    } else {
        ok = matches;
        if (ok)
            locked_ = (flags & kLockUnlock) != 0;
    }
    if (!ok)
        pending_errors_ |= status::kLockUnlockFailed;
    end_transfer();
}

} // namespace hwsim::cards
