// The commands of a Memory Stick PRO-family card: data, attribute area, stop,
// power class and format.
#include <algorithm>

#include "ms_card.h"

namespace hwsim::cards {

namespace {

constexpr uint32_t kAttributeSectors = 64;

} // namespace

// READ_DATA / WRITE_DATA and their 2K forms: `count` sectors from `address`.
void MsCard::start_data(uint8_t cmd, uint32_t address, uint16_t count, Nanoseconds end)
{
    const bool unit2k = cmd == mscmd::kRead2k || cmd == mscmd::kWrite2k;
    const bool write = cmd == mscmd::kWriteData || cmd == mscmd::kWrite2k;
    if (count == 0 || uint64_t(address) + count > profile_.capacity_sectors() ||
        (unit2k && (address % 4 != 0 || count % 4 != 0))) {
        refuse(end, msint::kCmdnk);
        return;
    }
    if (write && read_only()) {
        refuse(end, msint::kErr);
        return;
    }
    op_ = write ? Op::write : Op::read;
    pos_ = address;
    remaining_ = count;
    if (write) {
        ready_at_ = end;
        raise(msint::kBreq, end);
    } else {
        ready_at_ = end + profile_.page_read;
        raise(msint::kBreq, ready_at_);
    }
}

// READ_ATRB: the attribute area, data count sectors from data address (registers 0x11-0x16).
void MsCard::start_attribute(Nanoseconds end)
{
    const uint32_t count = msreg::be(&regs_[msreg::kDataCount], 2);
    const uint32_t address = msreg::be(&regs_[msreg::kDataAddress], 4);
    if (count == 0 || address > kAttributeSectors || count > kAttributeSectors - address) {
        refuse(end, msint::kCmdnk);
        return;
    }
    op_ = Op::attribute;
    pos_ = address;
    remaining_ = count;
    ready_at_ = end + profile_.page_read;
    raise(msint::kBreq, ready_at_);
}

// STOP ends any open command; a write ends once what was received is programmed.
void MsCard::stop(Nanoseconds end)
{
    stats_.stops++;
    const bool writing = op_ == Op::write;
    op_ = Op::none;
    remaining_ = 0;
    raise(msint::kCed, writing ? std::max(end, programmed_at_) : end);
}

// XC power class: the data count register holds the class asked for, one the card's
// sub-class offers (1 up to its power class mode); the card runs in it until it loses power.
void MsCard::change_power_class(Nanoseconds end)
{
    const uint32_t c = msreg::be(&regs_[msreg::kDataCount], 2);
    if (profile_.kind != MsKind::Xc || c == 0 || c > profile_.power_class_mode) {
        refuse(end, msint::kErr);
        return;
    }
    power_class_ = uint8_t(c);
    raise(msint::kCed, end);
}

// FORMAT: count 0 is the quick format, which ends at once; count 1 the full
// format, which shows BREQ while it runs (progress through READ_SHORT_DATA)
// and CED when it ended. Either erases the user area.
void MsCard::start_format(uint16_t count, Nanoseconds end)
{
    if (read_only()) {
        refuse(end, msint::kErr);
        return;
    }
    media_->fill(0, profile_.capacity_sectors() * 512, 0);
    if (count == 0 || profile_.format_steps == 0) {
        raise(msint::kCed, end);
        return;
    }
    op_ = Op::format;
    format_start_ = end;
    format_read_ = UINT32_MAX;
}

uint32_t MsCard::format_progress(Nanoseconds now) const
{
    if (profile_.format_step_time == 0)
        return profile_.format_steps;
    const uint64_t steps = (now - format_start_) / profile_.format_step_time;
    const uint64_t limit = format_stall_step_ != 0 ? format_stall_step_ : profile_.format_steps;
    return uint32_t(std::min<uint64_t>(steps, std::min<uint64_t>(limit, profile_.format_steps)));
}

uint8_t MsCard::format_int(Nanoseconds now) const
{
    const uint32_t p = format_progress(now);
    if (format_fail_step_ != 0 && p >= format_fail_step_)
        return msint::kCed | msint::kErr;
    if (p >= profile_.format_steps)
        return msint::kCed;
    if (format_stall_step_ != 0 && p >= format_stall_step_ && format_read_ == p)
        return now >= format_read_at_ + profile_.format_step_time ? msint::kBreq : 0;
    return format_read_ != UINT32_MAX && p <= format_read_ ? 0 : msint::kBreq;
}

} // namespace hwsim::cards
