/*
 * Simulates a raw-NAND Memory Stick one TPC at a time. run_tpc screens a TPC for presence, power
 * loss, injected faults and matching bus lines, then lets it touch the register window, start a
 * command or move a 512-byte page. A command takes its address, mode and extra data from the
 * registers, so the host has to write those first; it leaves op_, block_ and page_ for long_data
 * to continue from. Nothing waits here: media and state change at once, and only the INT time set
 * by raise lies in the future. Page bytes live in the Media store, while programmed and error
 * marks live in state_, and both must change together.
 */
#include "ms_legacy_card.h"

#include <algorithm>
#include <cstring>

namespace hwsim::cards {

using namespace mslegacy;

namespace {

constexpr unsigned kHandshakeClocks = 16;
constexpr size_t kPageSize = nand::kData;
constexpr size_t kExtraStored = 4; // overwrite flag, management flag, logical address

} // namespace

// The page count for state_ comes from profile_, which is declared earlier and so already
// initialised; the parameter has been moved from by then.
MsLegacyCard::MsLegacyCard(MsLegacyProfile profile, Scheduler& clock, std::unique_ptr<Media> media,
                           bool from_factory)
    : profile_(std::move(profile)), clock_(clock),
      media_(media ? std::move(media) : std::make_unique<SparseMedia>(nand::kErased)),
      state_(size_t(profile_.blocks) * profile_.pages_per_block)
{
    // Without from_factory the media is taken as it is, and its pages start with no programmed or
    // error marks.
    if (from_factory)
        format_factory();
    // The factory's bad blocks never erase again, on a card new or used.
    for (const auto* list : {&profile_.defect_list, &profile_.bad_blocks})
        for (unsigned block : *list)
            if (block < profile_.blocks)
                worn_.insert(block);
    reset_state();
}

// A card as it leaves the factory: every block erased, the boot blocks written,
// the listed defects and the factory bad blocks with their block status cleared.
void MsLegacyCard::format_factory()
{
    const std::vector<uint8_t> boot = profile_.boot_page();
    std::vector<uint8_t> defects(kPageSize, 0xFF), spare(kPageSize, 0);
    // Block numbers are stored high byte first, so 0x0123 becomes 01 23. At most 256 fit in the
    // page; bytes not used by the list stay 0xFF.
    for (size_t i = 0; i < profile_.defect_list.size() && 2 * i + 1 < kPageSize; i++) {
        defects[2 * i] = uint8_t(profile_.defect_list[i] >> 8);
        defects[2 * i + 1] = uint8_t(profile_.defect_list[i]);
    }
    for (unsigned b : profile_.boot_blocks) {
        if (b >= profile_.blocks)
            continue;
        // The management flag becomes 0xFB, marking a system block, and the logical address
        // 0xFFFF. Only pages 0 to 2 receive data and count as programmed.
        preset_block(b, 0xF8, uint8_t(0xFF & ~kMgSystem), 0xFFFF);
        preset_data(b, 0, boot.data());
        preset_data(b, 1, defects.data());
        preset_data(b, 2, spare.data());
    }
    // 0xF8 without the block-good bit gives an overwrite flag of 0x78.
    auto bad = [this](unsigned b) { preset_block(b, uint8_t(0xF8 & ~kOwBlockGood), 0xFF, 0xFFFF); };
    // The factory's work is on the card before the host first sees it.
    media_->flush();
    for (unsigned b : profile_.defect_list)
        bad(b);
    for (unsigned b : profile_.bad_blocks)
        bad(b);
}

// Shared by construction, power changes, power loss and the reset command. It leaves the media,
// state_, the host's clock and width, and a running power-loss countdown alone.
void MsLegacyCard::reset_state()
{
    regs_.fill(0);
    regs_[kStatus0] = profile_.wp_switch ? kStatus0Wp : 0;
    regs_[kType] = profile_.type;
    regs_[kSysParam] = 0x80;
    rd_start_ = rd_count_ = wr_start_ = wr_count_ = 0;
    // Goes with the 0x80 in the system parameter register: after a reset the card is back on one
    // line, and a host still on four gets CRC errors until it follows.
    width_ = 1;
    int_ = 0;
    int_at_ = 0;
    op_ = Op::none;
    ending_ = false;
    buffer_bad_ = false;
}

void MsLegacyCard::set_power(bool on)
{
    // A repeated call with the same state does nothing, so dead_ is cleared only by a real change
    // of power.
    if (on == powered_)
        return;
    powered_ = on;
    dead_ = false;
    if (!on)
        media_->flush();
    // Has to come before the raise below, since the reset also clears INT.
    reset_state();
    if (on)
        raise(msint::kCed, clock_.now());
}

uint8_t MsLegacyCard::int_reg() const
{
    if (!present_ || !powered_ || dead_)
        return 0;
    // A result raised for a later time stays hidden until the clock gets there.
    return clock_.now() >= int_at_ ? int_ : 0;
}

void MsLegacyCard::set_present(bool present)
{
    present_ = present;
    if (!present)
        media_->flush();
}

void MsLegacyCard::read_extra(unsigned block, unsigned page, uint8_t extra[4]) const
{
    media_->read(nand::spare_offset(index(block, page)), extra, kExtraStored);
}

void MsLegacyCard::write_extra(unsigned block, unsigned page, const uint8_t extra[4])
{
    // Replaces the bytes outright. Programming that must only clear bits goes through
    // program_extra instead.
    media_->write(nand::spare_offset(index(block, page)), extra, kExtraStored);
}

MsLegacyCard::PageMeta MsLegacyCard::meta(unsigned block, unsigned page) const
{
    PageMeta m;
    // An address outside the card yields the defaults, which look like an erased page.
    if (!address_ok(block, page))
        return m;
    uint8_t extra[kExtraStored];
    read_extra(block, page, extra);
    const PageState& st = state_[index(block, page)];
    m.overwrite = extra[0];
    m.management = extra[1];
    m.logical = uint16_t(extra[2] << 8 | extra[3]);
    m.programmed = st.programmed;
    m.uncorrectable = st.uncorrectable;
    m.extra_unreadable = st.extra_unreadable;
    return m;
}

void MsLegacyCard::make_uncorrectable(unsigned block, unsigned page)
{
    if (block < profile_.blocks && page < profile_.pages_per_block)
        state_[index(block, page)].uncorrectable = true;
}

void MsLegacyCard::make_extra_unreadable(unsigned block)
{
    if (block < profile_.blocks)
        state_[index(block, 0)].extra_unreadable = true;
}

void MsLegacyCard::preset_block(unsigned block, uint8_t overwrite, uint8_t management, uint16_t logical)
{
    const uint8_t extra[kExtraStored] = {overwrite, management, uint8_t(logical >> 8), uint8_t(logical)};
    // The block test in the loop condition makes a block outside the card a no-op. state_ is not
    // touched, so a later data program of these pages is not counted as a double one.
    for (unsigned p = 0; p < profile_.pages_per_block && block < profile_.blocks; p++)
        write_extra(block, p, extra);
}

void MsLegacyCard::preset_data(unsigned block, unsigned page, const uint8_t* data)
{
    if (block >= profile_.blocks || page >= profile_.pages_per_block)
        return;
    media_->write(offset(block, page), data, kPageSize);
    state_[index(block, page)].programmed = true;
}

std::vector<uint8_t> MsLegacyCard::page_data(unsigned block, unsigned page) const
{
    std::vector<uint8_t> d(kPageSize, 0xFF);
    if (block < profile_.blocks && page < profile_.pages_per_block)
        media_->read(offset(block, page), d.data(), d.size());
    return d;
}

bool MsLegacyCard::lines_ok() const
{
    return host_width_ == width_ && clock_hz_ <= ms_clock_limit(width_, profile_.max_clock_hz);
}

Nanoseconds MsLegacyCard::bus_time(size_t len) const
{
    // Two CRC bytes are added and the line clocks rounded up. For 512 bytes on 4 lines: 514 * 8 /
    // 4 = 1028, plus 16 = 1044 clocks.
    const uint64_t clocks = kHandshakeClocks + ((len + 2) * 8 + width_ - 1) / width_;
    // Rounded up to whole nanoseconds: 1044 clocks at 40 MHz take 26100 ns. The clock must not be
    // 0; run_tpc checks that before calling.
    return (clocks * 1000000000ull + clock_hz_ - 1) / clock_hz_;
}

unsigned MsLegacyCard::reg_block() const
{
    // Three registers, high byte first: 00 01 2C is block 300.
    return unsigned(regs_[kBlockAddress]) << 16 | unsigned(regs_[kBlockAddress + 1]) << 8 | regs_[kBlockAddress + 2];
}

bool MsLegacyCard::address_ok(unsigned block, unsigned page) const
{
    return block < profile_.blocks && page < profile_.pages_per_block;
}

// The TPC cut by the power loss: a data page being programmed is left torn.
void MsLegacyCard::cut(uint8_t code, const uint8_t* data)
{
    // Registers and open command are read here before reset_state wipes them. Two TPCs can tear a
    // page: a data page of an open write, and a page-mode BLOCK_WRITE that would program a full
    // buffer.
    const uint8_t mode = regs_[kAccessMode];
    if (code == tpc::kWriteLongData && (op_ == Op::block_write || op_ == Op::page_write) &&
        address_ok(block_, page_) && !write_protected())
        program_page(block_, page_, data, true);
    else if (code == tpc::kSetCmd && data[0] == kCmdBlockWrite && mode == kModePage &&
             (regs_[kStatus0] & kStatus0Bf) && !write_protected() && address_ok(reg_block(), regs_[kPage]))
        program_page(reg_block(), regs_[kPage], buffer_.data(), true);
    media_->flush();
    dead_ = true;
    reset_state();
}

MsResult MsLegacyCard::run_tpc(uint8_t code, uint8_t* data, size_t len)
{
    // Clearing first means a read that fails below hands the host zeros instead of stale bytes.
    if (!tpc::is_write(code))
        std::memset(data, 0, len);
    // Such a TPC is not counted, neither in the statistics nor for faults or the power-loss
    // countdown. The zero clock test also protects the division in bus_time.
    if (!present_ || !powered_ || dead_ || clock_hz_ == 0)
        return {MsStatus::Timeout, 0, kForever};
    stats_.tpcs++;
    const unsigned occurrence = faults_.count(code, false);
    // The countdown runs before fault injection and the line check: with 1 set, the next TPC is
    // cut, whatever it is.
    if (power_loss_countdown_ != 0 && --power_loss_countdown_ == 0) {
        cut(code, data);
        return {MsStatus::Timeout, 0, kForever};
    }
    const Nanoseconds now = clock_.now();
    const Nanoseconds t = bus_time(len);
    // An injected fault replaces the TPC's normal handling, so a data page sent with it is not
    // programmed.
    if (const Fault* f = faults_.command_fault(code, false, occurrence)) {
        switch (f->kind) {
        case FaultKind::ResponseCrc: return {MsStatus::CrcError, t, 0};
        // The TPC itself succeeds and the refusal shows in INT. Unlike CardError, this leaves an
        // open command open.
        case FaultKind::CommandNotAcknowledged: raise(msint::kCed | msint::kCmdnk, now + t); return {MsStatus::Ok, t, 0};
        case FaultKind::CardError:
            op_ = Op::none;
            raise(msint::kCed | msint::kErr, now + t);
            return {MsStatus::Ok, t, 0};
        case FaultKind::Removal: set_present(false); return {MsStatus::Timeout, 0, kForever};
        case FaultKind::PowerLoss:
            // Unlike cut, this fault tears no page.
            media_->flush();
            dead_ = true;
            reset_state();
            return {MsStatus::Timeout, 0, kForever};
        default: return {MsStatus::Timeout, t, kForever};
        }
    }
    if (!lines_ok())
        return {MsStatus::CrcError, t, 0};
    const Nanoseconds end = now + t;
    switch (code) {
    case tpc::kGetInt:
        // Compared with the end of this TPC, not its start: an INT due 50 ns from now is already
        // visible to a GET_INT that takes 100 ns.
        if (len)
            data[0] = uint8_t(end >= int_at_ ? int_ : 0);
        break;
    case tpc::kSetRwRegAdrs:
        if (len >= 4)
            rd_start_ = data[0], rd_count_ = data[1], wr_start_ = data[2], wr_count_ = data[3];
        break;
    case tpc::kReadReg:
        // Registers past the end of the file read as 0.
        for (size_t i = 0; i < len; i++)
            data[i] = rd_start_ + i < regs_.size() ? regs_[rd_start_ + i] : 0;
        break;
    case tpc::kWriteReg: {
        // True when the written range covers register 0x10, for example a start of 0x0E with 3
        // bytes.
        const bool sysparam = wr_start_ <= kSysParam && wr_start_ + len > kSysParam;
        // Registers below 0x10 belong to the card; bytes aimed at them are dropped, and so are
        // bytes past the end of the file.
        for (size_t i = 0; i < len && wr_start_ + i < regs_.size(); i++)
            if (wr_start_ + i >= kSysParam)
                regs_[wr_start_ + i] = data[i];
        // This TPC was timed and checked at the old width; the next one must arrive at the new
        // one.
        if (sysparam)
            width_ = regs_[kSysParam] == 0x88 ? 4 : 1;
        break;
    }
    case tpc::kSetCmd:
        if (len)
            set_cmd(data[0], end);
        break;
    case tpc::kReadLongData:
    case tpc::kWriteLongData: {
        Nanoseconds to_int = 0;
        if (len != kPageSize || !long_data(code, data, len, end, &to_int)) {
            stats_.violations++;
            return {MsStatus::Timeout, t, kForever};
        }
        return {MsStatus::Ok, t, to_int};
    }
    default: return {MsStatus::Timeout, t, kForever};
    }
    // The last value is the wait from the end of the TPC to INT: 0 when it is already due,
    // kForever when no INT is set.
    return {MsStatus::Ok, t, int_ == 0 ? kForever : (int_at_ > end ? int_at_ - end : 0)};
}

void MsLegacyCard::set_cmd(uint8_t cmd, Nanoseconds end)
{
    // Error bits in status 1 therefore describe the latest command only.
    regs_[kStatus1] = 0;
    switch (cmd) {
    case kCmdReset:
        reset_state();
        raise(msint::kCed, end);
        break;
    case kCmdBlockRead: block_read(end); break;
    case kCmdBlockWrite: block_write(end); break;
    case kCmdErase: erase(end); break;
    case kCmdClearBuf:
        regs_[kStatus0] &= uint8_t(~kStatus0Bf);
        raise(msint::kCed, end);
        break;
    case kCmdBlockEnd:
        if (op_ == Op::block_read) {
            // The page on offer can still be fetched, so the read stays open; long_data closes it
            // after that page. CED joins the bits already raised, no earlier than they were due.
            ending_ = true;
            raise(uint8_t(int_ | msint::kCed), std::max(end, int_at_));
        } else {
            op_ = Op::none;
            media_->flush(); // a block write ended early: its pages are kept
            raise(msint::kCed, end);
        }
        break;
    default: raise(msint::kCed | msint::kCmdnk, end); break;
    }
}

// The INT of the current page of a block read once it is in the buffer: BREQ, ERR
// when it is uncorrectable, CED with the last page of the block (or after BLOCK_END).
void MsLegacyCard::ready_page(Nanoseconds at)
{
    const PageState& m = state_[index(block_, page_)];
    uint8_t bits = msint::kBreq;
    // BREQ stays set and the read stays open, so the host can still fetch the damaged page and go
    // on to the next.
    if (m.uncorrectable) {
        regs_[kStatus1] |= kStatus1Data;
        bits |= msint::kErr | msint::kCed;
    }
    if (page_ + 1 == profile_.pages_per_block || ending_)
        bits |= msint::kCed;
    raise(bits, at);
}

void MsLegacyCard::block_read(Nanoseconds end)
{
    op_ = Op::none;
    ending_ = false;
    const uint8_t mode = regs_[kAccessMode];
    const unsigned block = reg_block(), page = regs_[kPage];
    // Done before the checks, so a refused read empties the buffer too.
    regs_[kStatus0] &= uint8_t(~kStatus0Bf);
    if (!address_ok(block, page) || (mode != kModeBlock && mode != kModePage && mode != kModeExtra)) {
        raise(msint::kCed | msint::kCmdnk, end);
        return;
    }
    const PageState& m = state_[index(block, page)];
    const Nanoseconds ready = end + profile_.page_read;
    // An unreadable area gives nine zero bytes; otherwise four bytes come from the media and the
    // five unused ones read 0xFF.
    if (m.extra_unreadable) {
        regs_[kStatus1] |= kStatus1Extra;
        std::fill(&regs_[kExtra], &regs_[kExtra] + kExtraLen, 0);
    } else {
        read_extra(block, page, &regs_[kExtra]);
        std::fill(&regs_[kExtra + kExtraStored], &regs_[kExtra] + kExtraLen, 0xFF);
    }
    block_ = block, page_ = page;
    // No data follows in this mode, so op_ stays none and CED comes without BREQ.
    if (mode == kModeExtra) {
        raise(m.extra_unreadable ? msint::kCed | msint::kErr : msint::kCed, ready);
        return;
    }
    if (mode == kModePage) {
        media_->read(offset(block, page), buffer_.data(), kPageSize);
        // Remembered for a page copy: programming this buffer elsewhere makes the target
        // uncorrectable as well.
        buffer_bad_ = m.uncorrectable;
        regs_[kStatus0] |= kStatus0Bf;
        op_ = Op::page_read;
        if (m.uncorrectable)
            regs_[kStatus1] |= kStatus1Data;
        // CED and BREQ together: the command is done and one page waits in the buffer.
        raise(m.uncorrectable ? msint::kCed | msint::kErr | msint::kBreq : msint::kCed | msint::kBreq, ready);
        return;
    }
    // Starts at the page register, not necessarily page 0. Data are fetched from the media page by
    // page in long_data.
    op_ = Op::block_read;
    ready_page(ready);
}

void MsLegacyCard::block_write(Nanoseconds end)
{
    op_ = Op::none;
    ending_ = false;
    const uint8_t mode = regs_[kAccessMode];
    const unsigned block = reg_block(), page = regs_[kPage];
    // Must be taken before the next line clears the bit; it decides below between a copy and a
    // request for data.
    const bool full = regs_[kStatus0] & kStatus0Bf;
    regs_[kStatus0] &= uint8_t(~kStatus0Bf);
    if (refused(address_ok(block, page), end))
        return;
    block_ = block, page_ = page;
    switch (mode) {
    case kModeFlag:
        // Only the overwrite flag is programmed; the other extra registers are ignored.
        program_extra(block, page, &regs_[kExtra], 1);
        media_->flush();
        raise(msint::kCed, end + profile_.page_program);
        return;
    case kModeExtra:
        program_extra(block, page, &regs_[kExtra], 4);
        media_->flush();
        raise(msint::kCed, end + profile_.page_program);
        return;
    case kModePage:
        if (full) {
            // The page copy: data from the buffer, extra data from the registers as they stand
            // now.
            program_page(block, page, buffer_.data(), buffer_bad_);
            media_->flush();
            raise(msint::kCed, end + profile_.page_program);
            return;
        }
        op_ = Op::page_write;
        raise(msint::kBreq, end);
        return;
    case kModeBlock:
        op_ = Op::block_write;
        raise(msint::kBreq, end);
        return;
    default: raise(msint::kCed | msint::kCmdnk, end); return;
    }
}

// A program or erase outside the card, or on a card whose switch protects it, is refused.
bool MsLegacyCard::refused(bool address_ok, Nanoseconds end)
{
    // The address is tested first, so a bad address on a protected card answers CMDNK and does not
    // count as a refused write.
    if (!address_ok) {
        raise(msint::kCed | msint::kCmdnk, end);
        return true;
    }
    if (write_protected()) {
        stats_.refused_writes++;
        raise(msint::kCed | msint::kErr, end);
        return true;
    }
    return false;
}

void MsLegacyCard::erase(Nanoseconds end)
{
    op_ = Op::none;
    regs_[kStatus0] &= uint8_t(~kStatus0Bf);
    const unsigned block = reg_block();
    if (refused(block < profile_.blocks, end))
        return;
    // A failing erase takes the full erase time but leaves the block's contents and marks as they
    // were.
    if (erase_fails_.count(block) || worn_.count(block)) {
        raise(msint::kCed | msint::kErr, end + profile_.block_erase);
        return;
    }
    stats_.erases++;
    // Erasing is what lifts the programmed, uncorrectable and unreadable marks.
    for (unsigned p = 0; p < profile_.pages_per_block; p++)
        state_[index(block, p)] = PageState{};
    media_->fill(offset(block, 0), nand::media_bytes(profile_.pages_per_block), nand::kErased);
    media_->flush();
    raise(msint::kCed, end + profile_.block_erase);
}

// Extra data programs only clear bits: overwrite flag, management flag, logical address.
void MsLegacyCard::program_extra(unsigned block, unsigned page, const uint8_t* extra, size_t n)
{
    stats_.programs++;
    uint8_t now[kExtraStored];
    read_extra(block, page, now);
    // A 1 in the new data leaves the bit alone: 0xF8 programmed with 0xEF gives 0xE8, clearing
    // just the update bit.
    for (size_t i = 0; i < n && i < kExtraStored; i++)
        now[i] &= extra[i];
    write_extra(block, page, now);
}

void MsLegacyCard::program_page(unsigned block, unsigned page, const uint8_t* data, bool torn)
{
    PageState& m = state_[index(block, page)];
    // Only counted; the second program still goes ahead and can clear more bits.
    if (m.programmed)
        stats_.double_programs++;
    // During a block write the same extra registers go to each page, unless the host rewrites them
    // in between. This call also adds the page to the programs count, so data and extra data count
    // as one.
    program_extra(block, page, &regs_[kExtra], 4);
    std::array<uint8_t, kPageSize> now{};
    media_->read(offset(block, page), now.data(), kPageSize);
    for (size_t i = 0; i < kPageSize; i++)
        now[i] &= data[i];
    media_->write(offset(block, page), now.data(), kPageSize);
    m.programmed = true;
    // A good program does not lift an earlier mark; only an erase does.
    m.uncorrectable = m.uncorrectable || torn;
}

bool MsLegacyCard::long_data(uint8_t code, uint8_t* data, size_t len, Nanoseconds end, Nanoseconds* to_int)
{
    if (code == tpc::kReadLongData) {
        // The command stays open and INT is untouched, so the buffer can be read again.
        if (op_ == Op::page_read) {
            std::copy(buffer_.begin(), buffer_.end(), data);
        } else if (op_ == Op::block_read) {
            media_->read(offset(block_, page_), data, len);
            if (page_ + 1 == profile_.pages_per_block || ending_) {
                op_ = Op::none;
                raise(msint::kCed, end);
            } else {
                // The next page becomes ready one page_read time after this transfer ends.
                page_++;
                ready_page(end + profile_.page_read);
            }
        } else {
            return false;
        }
        *to_int = int_at_ > end ? int_at_ - end : 0;
        return true;
    }
    if (op_ == Op::page_write || op_ == Op::block_write) {
        program_page(block_, page_, data, false);
        const Nanoseconds done = end + profile_.page_program;
        // A page write takes one page. A block write begun at page 30 of a 32-page block takes
        // pages 30 and 31, then raises CED.
        if (op_ == Op::page_write || page_ + 1 == profile_.pages_per_block) {
            op_ = Op::none;
            media_->flush(); // the command's last page is in
            raise(msint::kCed, done);
        } else {
            page_++;
            raise(msint::kBreq, done);
        }
    } else if (op_ == Op::none || op_ == Op::page_read) {
        // The host puts a page back into the card buffer (the corrected page of a copy).
        std::copy(data, data + len, buffer_.begin());
        // Data from the host replace the damaged page, so a copy made from the buffer is no longer
        // marked uncorrectable.
        buffer_bad_ = false;
        op_ = Op::none;
        regs_[kStatus0] |= kStatus0Bf;
        raise(msint::kCed | msint::kBreq, end);
    } else {
        // A block read is open, so a write has no place here; run_tpc counts a violation and
        // answers with a time-out.
        return false;
    }
    *to_int = int_at_ > end ? int_at_ - end : 0;
    return true;
}

} // namespace hwsim::cards
