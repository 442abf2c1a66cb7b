/*
 * Models a Memory Stick card that answers one TPC at a time and works out when its INT rises.
 * run_tpc() checks power, planned faults and bus settings, then moves registers or data. Command
 * TPCs reach command(), which opens an operation in op_; data TPCs then advance pos_ and use up
 * remaining_ until it closes. Progress is kept as absolute times: int_at_ for INT, ready_at_ for
 * the next page and programmed_at_ for the end of programming. The host has to power the slot, set
 * a clock and match the card's bus width before its TPCs get through.
 */
#include "ms_card.h"

#include <algorithm>
#include <cstring>

namespace hwsim::cards {

namespace {

constexpr unsigned kHandshakeClocks = 16; // TPC code phase, BS handshakes and turn-around
constexpr size_t kPage = 512, kPage2k = 2048;

// CED is set for every outcome, so a host waiting for start-up to end sees it end. ERR marks a
// problem, and CMDNK beside it tells a read-only card from a failed one.
uint8_t startup_int(MsStartup s)
{
    switch (s) {
    case MsStartup::ReadOnly: return msint::kCed | msint::kErr | msint::kCmdnk;
    case MsStartup::Failed: return msint::kCed | msint::kErr;
    case MsStartup::Ok: break;
    }
    return msint::kCed;
}

} // namespace

// Without a store from the caller the card keeps its data in memory, where unwritten bytes read as
// zero.
MsCard::MsCard(MsProfile profile, Scheduler& clock, std::unique_ptr<Media> media)
    : profile_(std::move(profile)), clock_(clock), media_(media ? std::move(media) : std::make_unique<SparseMedia>()),
      attributes_(profile_.attribute_area()), icv_(32, std::vector<uint8_t>(1024, 0))
{
    // Gives each of the 32 sectors its own starting byte: sector 2 begins at 14 and its byte 10 is
    // 24. The largest start is 217, so no two sectors look alike. reset_state() does not touch
    // these sectors, so they outlast a power cycle.
    for (unsigned s = 0; s < icv_.size(); s++)
        for (unsigned i = 0; i < icv_[s].size(); i++)
            icv_[s][i] = uint8_t(s * 7 + i);
    reset_state();
}

// Puts back everything that power loss clears: registers, register window, bus width, INT and the
// open command. The media and the power flags are left to the callers.
void MsCard::reset_state()
{
    regs_.fill(0);
    regs_[msreg::kStatus0] = profile_.wp_switch ? 0x01 : 0x00;
    regs_[msreg::kType] = profile_.type;
    regs_[msreg::kIfMode] = profile_.if_mode;
    regs_[msreg::kCategory] = profile_.category;
    regs_[msreg::kClass] = profile_.class_reg;
    // This register and width_ have to agree. The card starts on one line, so a host still driving
    // 4 or 8 gets CRC errors from run_tpc().
    regs_[msreg::kSysParam] = msreg::kSysParamSerial;
    rd_start_ = rd_count_ = wr_start_ = wr_count_ = 0;
    width_ = 1;
    int_ = 0;
    int_at_ = 0;
    op_ = Op::none;
    remaining_ = 0;
    ready_at_ = programmed_at_ = 0;
    power_class_ = 0;
    mg_auth_ = false;
    mg_out_.clear();
}

void MsCard::set_power(bool on)
{
    // Repeating the current setting does nothing, so a second power-on does not restart the
    // controller or drop an open command.
    if (on == powered_) {
        return;
    }
    powered_ = on;
    // A card that died from a power-loss fault comes back only through a real change of power.
    dead_ = false;
    // What the stick programmed stays in its store when the power goes.
    if (!on)
        media_->flush();
    // Has to come before raise(), because it clears INT and would wipe out the start-up signal.
    reset_state();
    if (on) {
        power_on_at_ = clock_.now();
        raise(startup_int(profile_.startup), power_on_at_ + profile_.startup_time);
    }
}

uint8_t MsCard::int_reg() const
{
    if (!present_ || !powered_ || dead_)
        return 0;
    const Nanoseconds now = clock_.now();
    // While a format runs, INT depends on its progress, so it is computed instead of taken from
    // int_.
    if (op_ == Op::format)
        return format_int(now);
    // int_ may already hold the bits of an event still to come; they stay hidden until int_at_.
    return now >= int_at_ ? int_ : 0;
}

bool MsCard::read_only() const { return profile_.read_only() || (regs_[msreg::kStatus0] & 0x01); }

bool MsCard::lines_ok() const
{
    // Host and card must use the same number of lines, at a clock within the limit for that width.
    // A card rated 60 MHz may run at 60 MHz on 8 lines but only 40 MHz on 4.
    return host_width_ == width_ && clock_hz_ <= ms_clock_limit(width_, profile_.max_clock_hz) &&
           !(profile_.bus8_broken && width_ == 8);
}

Nanoseconds MsCard::bus_time(size_t len) const
{
    // Counts the data and two CRC bytes, rounded up to whole clocks, then rounds the time up to
    // whole nanoseconds. A 512-byte page on 4 lines takes 16 + 1028 = 1044 clocks, or 26,100 ns at
    // 40 MHz. clock_hz_ must not be zero; run_tpc() checks that first.
    const uint64_t clocks = kHandshakeClocks + ((len + 2) * 8 + width_ - 1) / width_;
    return (clocks * 1000000000ull + clock_hz_ - 1) / clock_hz_;
}

// Builds the answer for a TPC hit by a planned fault. run_tpc() returns it before its switch, so
// the TPC's data reaches neither registers nor store.
MsResult MsCard::fault_result(const Fault& f, Nanoseconds t)
{
    MsResult r{MsStatus::Ok, t, 0};
    switch (f.kind) {
    case FaultKind::ResponseCrc: r.status = MsStatus::CrcError; break;
    case FaultKind::CommandNotAcknowledged: raise(msint::kCed | msint::kCmdnk, clock_.now() + t); break;
    // Also abandons the open command, so the host has to issue it again after the error.
    case FaultKind::CardError:
        op_ = Op::none;
        remaining_ = 0;
        raise(msint::kCed | msint::kErr, clock_.now() + t);
        break;
    case FaultKind::Busy:
        // The controller hangs: the TPC does nothing and INT stays low for `busy`.
        r.int_time = f.busy;
        // kForever is passed on as it is, because adding the current time to it would no longer
        // mean "never".
        raise(msint::kCed, f.busy == kForever ? kForever : clock_.now() + t + f.busy);
        break;
    case FaultKind::Removal: present_ = false; return {MsStatus::Timeout, 0, kForever};
    case FaultKind::PowerLoss:
        dead_ = true;
        reset_state();
        return {MsStatus::Timeout, 0, kForever};
    default: return {MsStatus::Timeout, t, kForever};
    }
    return r;
}

// Turns a format that has finished into an ordinary idle card with its result in INT. run_tpc()
// calls it before handling a TPC; otherwise op_ would still say format and command() would refuse
// the next command.
void MsCard::settle_format(Nanoseconds now)
{
    if (op_ != Op::format)
        return;
    const uint8_t bits = format_int(now);
    if (bits & msint::kCed) {
        op_ = Op::none;
        raise(bits, now);
    }
}

MsResult MsCard::run_tpc(uint8_t code, uint8_t* data, size_t len)
{
    // Clears the read buffer first, so a TPC that fails on any path below does not leave old bytes
    // that look like data.
    if (!tpc::is_write(code))
        std::memset(data, 0, len);
    // The clock test also keeps bus_time() from dividing by zero.
    if (!present_ || !powered_ || dead_ || clock_hz_ == 0)
        return {MsStatus::Timeout, 0, kForever};
    const Nanoseconds now = clock_.now();
    settle_format(now);
    const unsigned occurrence = faults_.count(code, false);
    // Zero means no power loss is planned. A countdown of 3 lets two TPCs through and kills the
    // card on the third, before that TPC has any effect.
    if (power_loss_countdown_ != 0 && --power_loss_countdown_ == 0) {
        dead_ = true;
        reset_state();
        return {MsStatus::Timeout, 0, kForever};
    }
    Nanoseconds t = bus_time(len);
    // Planned faults come before the line check, so they strike even when width or clock is wrong.
    if (const Fault* f = faults_.command_fault(code, false, occurrence))
        return fault_result(*f, t);
    if (!lines_ok())
        return {MsStatus::CrcError, t, 0};

    Nanoseconds end = now + t;
    switch (code) {
    // Reports INT as it stands when this TPC ends, so an event that falls during the transfer is
    // already seen.
    case tpc::kGetInt:
        if (len)
            data[0] = op_ == Op::format ? format_int(end) : uint8_t(end >= int_at_ ? int_ : 0);
        break;
    case tpc::kSetRwRegAdrs:
        // Sets the register window for the next READ_REG and WRITE_REG. Those take their length
        // from the TPC itself, and a shorter argument here changes nothing.
        if (len >= 4) {
            rd_start_ = data[0], rd_count_ = data[1], wr_start_ = data[2], wr_count_ = data[3];
        }
        break;
    case tpc::kReadReg:
        // INT depends on the clock, so its register is refreshed just before it can be read.
        regs_[msreg::kInt] = int_reg();
        for (size_t i = 0; i < len; i++)
            data[i] = rd_start_ + i < regs_.size() ? regs_[rd_start_ + i] : 0;
        break;
    case tpc::kWriteReg: {
        // True when the write covers the bus mode register. A write of 4 bytes from 0x0E reaches
        // 0x11 and so includes 0x10.
        const bool sysparam = wr_start_ <= msreg::kSysParam && wr_start_ + len > msreg::kSysParam;
        for (size_t i = 0; i < len && wr_start_ + i < regs_.size(); i++)
            if (wr_start_ + i >= msreg::kSysParam) // 0x00-0x0F are read-only
                regs_[wr_start_ + i] = data[i];
        // The new bus takes effect once this TPC has ended.
        if (sysparam) {
            // The time of this TPC was worked out above with the old width. Eight lines need
            // if_mode 7, and a value that matches no branch keeps the current width. The host has
            // to change its own width to match before the next TPC.
            const uint8_t p = regs_[msreg::kSysParam];
            if (p == msreg::kSysParam4Bit)
                width_ = 4;
            else if (p == msreg::kSysParam8Bit && profile_.if_mode == 7)
                width_ = 8;
            else if (p & msreg::kSysParamSerial)
                width_ = 1;
        }
        break;
    }
    case tpc::kSetCmd:
        if (len)
            tpc_set_cmd(data[0], end);
        break;
    case tpc::kExSetCmd:
        if (len >= 7)
            tpc_ex_set_cmd(data, end);
        break;
    case tpc::kReadLongData:
    case tpc::kWriteLongData:
    case tpc::kRead2k:
    case tpc::kWrite2k: {
        Nanoseconds wait = 0, to_int = 0;
        // Takes the start of the TPC, not its end, because the card may hold the bus before data
        // moves. That wait is added to the bus time and also reported separately.
        if (!tpc_long_data(code, data, len, now, &wait, &to_int)) {
            stats_.violations++;
            return {MsStatus::Timeout, t, kForever};
        }
        return {MsStatus::Ok, wait + t, to_int, wait};
    }
    case tpc::kReadShortData:
    case tpc::kWriteShortData: {
        Nanoseconds to_int = 0;
        if (!tpc_short_data(code, data, len, end, &to_int)) {
            stats_.violations++;
            return {MsStatus::Timeout, t, kForever};
        }
        return {MsStatus::Ok, t, to_int};
    }
    default:
        return {MsStatus::Timeout, t, kForever};
    }
    // Commands raise INT through their handlers; register TPCs leave it as it was.
    const uint8_t bits = op_ == Op::format ? format_int(end) : int_;
    // INT time counts from the end of the TPC: 0 when INT is already up, the remainder when it is
    // still to come, and kForever when no bits are set.
    return {MsStatus::Ok, t, bits == 0 ? kForever : (int_at_ > end ? int_at_ - end : 0)};
}

// SET_CMD runs a command with the parameters the registers hold (data count
// 0x11-0x12, data address 0x13-0x16); EX_SET_CMD writes them first.
void MsCard::tpc_set_cmd(uint8_t cmd, Nanoseconds end) { command(cmd, end, false); }

void MsCard::tpc_ex_set_cmd(const uint8_t* p, Nanoseconds end)
{
    // Six bytes fill the count and address registers, which lie next to each other. After the
    // command byte, 00 02 00 00 01 00 means count 2 and address 256.
    std::copy(p + 1, p + 7, &regs_[msreg::kDataCount]);
    stats_.ex_set_cmds++;
    command(p[0], end, true);
}

void MsCard::command(uint8_t cmd, Nanoseconds end, bool extended)
{
    const uint16_t count = uint16_t(msreg::be(&regs_[msreg::kDataCount], 2));
    const uint32_t address = msreg::be(&regs_[msreg::kDataAddress], 4);
    stats_.last_cmd = cmd, stats_.last_count = count, stats_.last_address = address;
    // Stop is handled before the check for an open command, since ending one is its purpose.
    if (cmd == mscmd::kStop) {
        stop(end);
        return;
    }
    if (op_ != Op::none) {
        stats_.violations++;
        refuse(end, msint::kCmdnk);
        return;
    }
    // Only these two kinds of fault act on a command. The occurrence is counted whichever kind is
    // found.
    if (const Fault* f = faults_.command_fault(cmd, true, faults_.count(cmd, true));
        f != nullptr && (f->kind == FaultKind::CardError || f->kind == FaultKind::CommandNotAcknowledged)) {
        refuse(end, f->kind == FaultKind::CardError ? msint::kErr : msint::kCmdnk);
        return;
    }
    cmd_ = cmd;
    switch (cmd) {
    case mscmd::kReadData:
    case mscmd::kWriteData:
    case mscmd::kRead2k:
    case mscmd::kWrite2k: start_data(cmd, address, count, end); break;
    case mscmd::kReadAttribute: start_attribute(end); break;
    case mscmd::kPowerClass: change_power_class(end); break;
    case mscmd::kFormat: start_format(count, end); break;
    default:
        if (cmd >= mscmd::kMgChallenge && cmd <= mscmd::kMgGetIcv) {
            // The ICV commands name their sector in the address; the others
            // take none (a one-byte SET_CMD leaves the registers as they were).
            const bool icv = cmd == mscmd::kMgSetIcv || cmd == mscmd::kMgGetIcv;
            mg_command(cmd, icv || extended ? address : 0, end);
        } else {
            refuse(end, msint::kCmdnk);
        }
        break;
    }
}

// A page (or a 2K unit) of the open data, attribute or MagicGate command. The
// card works on the next page while the bus moves this one: a read page is
// ready page_read after the previous one started on the bus, a written page
// frees its buffer when its programming starts.
bool MsCard::tpc_long_data(uint8_t code, uint8_t* data, size_t len, Nanoseconds start, Nanoseconds* wait,
                           Nanoseconds* to_int)
{
    const bool write = tpc::is_write(code);
    const bool unit2k = code == tpc::kRead2k || code == tpc::kWrite2k;
    const size_t unit = unit2k ? kPage2k : kPage;
    const uint32_t sectors = uint32_t(unit / kPage);
    const bool reads = op_ == Op::read || op_ == Op::attribute || op_ == Op::mg_read;
    const bool writes = op_ == Op::write || op_ == Op::mg_write;
    // The unit must have the exact size, fit in what remains and match the direction of the open
    // command. With no command open both directions fail. Nothing has changed yet, so a refused
    // TPC leaves the command at the same page.
    if (len != unit || remaining_ < sectors || (write ? !writes : !reads))
        return false;
    *wait = ready_at_ > start ? ready_at_ - start : 0;
    const Nanoseconds data_start = start + *wait;
    const Nanoseconds data_end = data_start + bus_time(len);
    const uint64_t offset = pos_ * kPage;
    if (!write) {
        if (op_ == Op::read)
            media_->read(offset, data, len);
        else {
            // These sources may end inside a page; the rest of the unit is sent as zeros.
            const std::vector<uint8_t>& src = op_ == Op::attribute ? attributes_ : mg_out_;
            for (size_t i = 0; i < len; i++)
                data[i] = offset + i < src.size() ? src[offset + i] : 0;
        }
        stats_.pages_read += sectors;
        // With a page read of 30,000 ns and a transfer of 26,100 ns, the next page is ready 3,900
        // ns after this one has left the bus, and INT rises then.
        ready_at_ = data_start + profile_.page_read * sectors;
    } else {
        if (op_ == Op::write) {
            media_->write(offset, data, len);
            stats_.pages_written += sectors;
        } else {
            mg_take(data, len);
            std::copy(data, data + len, icv_[icv_sector_].begin() + ptrdiff_t(offset));
        }
        // One page can program while another waits in the buffer. With 26 us on the bus and 100 us
        // to program, the first page programs from 26 to 126 us. The second arrives by 52 us but
        // starts at 126 us, so a third has to wait until then.
        const Nanoseconds begin = std::max(data_end, programmed_at_);
        programmed_at_ = begin + profile_.page_write * sectors;
        ready_at_ = begin;
    }
    pos_ += sectors;
    remaining_ -= sectors;
    if (remaining_ != 0)
        raise(msint::kBreq, std::max(data_end, ready_at_));
    else {
        // The command's last page is in: its pages are kept.
        if (op_ == Op::write)
            media_->flush();
        op_ = Op::none;
        // A write is complete only when its last page is programmed, a read as soon as its last
        // byte is on the bus.
        raise(msint::kCed, write ? programmed_at_ : data_end);
    }
    *to_int = int_at_ - data_end;
    return true;
}

// Short data: the format progress, or a MagicGate message.
bool MsCard::tpc_short_data(uint8_t code, uint8_t* data, size_t len, Nanoseconds end, Nanoseconds* to_int)
{
    if (code == tpc::kReadShortData && op_ == Op::format) {
        const uint32_t total = profile_.format_steps, current = format_progress(end);
        // Sends the total steps and then the current step, each as four bytes with the highest
        // first: 256 steps is 00 00 01 00. A shorter buffer gets only the leading bytes.
        for (unsigned i = 0; i < 4 && i < len; i++)
            data[i] = uint8_t(total >> (24 - 8 * i));
        for (unsigned i = 0; i < 4 && 4 + i < len; i++)
            data[4 + i] = uint8_t(current >> (24 - 8 * i));
        format_read_ = current;
        format_read_at_ = end;
        // INT is next due when the following step ends, counted from the start of the format. Once
        // the stall step is reached, it is always one step time after this read.
        const Nanoseconds next = format_stall_step_ != 0 && current >= format_stall_step_
                                     ? end + profile_.format_step_time
                                     : format_start_ + Nanoseconds(current + 1) * profile_.format_step_time;
        *to_int = next > end ? next - end : 0;
        return true;
    }
    // A MagicGate message that comes with long data pages has to wait until all of them have
    // moved.
    if (remaining_ != 0)
        return false;
    if (code == tpc::kReadShortData && op_ == Op::mg_read) {
        for (size_t i = 0; i < len; i++)
            data[i] = i < mg_out_.size() ? mg_out_[i] : 0;
        op_ = Op::none;
        raise(msint::kCed, end);
    } else if (code == tpc::kWriteShortData && op_ == Op::mg_write) {
        mg_take(data, len);
        op_ = Op::none;
        // The message check decides the result: a mismatch still completes the command, but with
        // ERR beside CED.
        const bool ok = mg_short_written(data, len);
        raise(ok ? msint::kCed : msint::kCed | msint::kErr, end);
    } else {
        return false;
    }
    *to_int = 0;
    return true;
}

} // namespace hwsim::cards
