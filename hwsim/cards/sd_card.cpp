// Framing, status word, power and electrical checks: what every command and
// data block goes through.
#include "sd_card.h"

#include <algorithm>

#include "crc.h"

namespace hwsim::cards {

namespace {
// CMD11: the clock must stay stopped this long, and the card releases the
// lines this long after the clock comes back.
constexpr Nanoseconds kSwitchClockStop = 5'000'000;
constexpr Nanoseconds kSwitchRelease = 1'000'000;
// How long a host waits for a response start bit (NCR) before it gives up.
constexpr uint64_t kResponseWindowClocks = 64;
} // namespace

SdCard::SdCard(const Scheduler& clock, CardProfile profile, std::unique_ptr<Media> media)
    : clock_(clock), profile_(std::move(profile)),
      media_(media ? std::move(media) : std::make_unique<SparseMedia>(profile_.erased_byte())),
      csd_(profile_.csd), password_(profile_.password), program_(profile_.write),
      writeback_(cache_timing(profile_))
{
    if (profile_.is_sd() && profile_.uhs2 != Uhs2Kind::none)
        uhs2_ = std::make_unique<Uhs2Link>(*this);
    faults_.set_open_transfer([this](uint8_t command, bool app, unsigned* occurrence, unsigned* moved) {
        if (xfer_.dir == Transfer::Dir::None || xfer_.command != command || xfer_.app != app)
            return false;
        *occurrence = xfer_.occurrence;
        *moved = xfer_.block;
        return true;
    });
    reset_volatile();
}

void SdCard::reset_volatile()
{
    state_ = CardState::Idle;
    powered_ = false;
    locked_ = false;
    rca_ = 0;
    width_ = 1;
    mode_ = Timing::DefaultSpeed;
    signalling_ = Voltage::V3_3;
    ext_csd_ = profile_.ext_csd;
    block_len_ = 512;
    app_pending_ = false;
    cmd8_seen_ = false;
    pcie_offered_ = false;
    on_pcie_ = false;
    init_started_ = kForever;
    ocr_ = 0;
    pending_errors_ = 0;
    busy_until_ = 0;
    block_count_ = 0;
    address_ext_ = 0;
    erase_first_ = erase_last_ = kForever;
    xfer_ = {};
    cprm_.end_session();
    program_.reset();
    writeback_.reset();
    vswitch_ = VoltageSwitch::None;
    vswitch_at_ = 0;
    vswitch_hold_ = false;
    functions_ = {};
    cache_.clear();
    bustest_.clear();
    reset_functions();
}

void SdCard::power_up()
{
    reset_volatile();
    powered_ = true;
    // The password lives in the card: it comes back locked.
    locked_ = !password_.empty();
}

void SdCard::lose_power()
{
    // What the card programmed stays in its store (its write cache does not).
    media_->flush();
    reset_volatile();
    if (uhs2_)
        uhs2_->power_lost();
}

void SdCard::set_power(bool on, Voltage vdd)
{
    bus_.powered = on;
    bus_.vdd = vdd;
    // SD cards run from 3.3 V only; MMC cards from 1.8 V only when their OCR says so.
    const bool supply_ok = vdd == Voltage::V3_3 || (!profile_.is_sd() && (profile_.ocr & ocr::kMmcLowVoltage));
    // In UHS-II hibernate only the lanes' supply goes: the card keeps its state.
    if (!on && present_ && uhs2_ && uhs2_->hibernating())
        return;
    if (!on || !supply_ok || !present_)
        lose_power();
    else if (!powered_)
        power_up();
}

void SdCard::leave_slot()
{
    bus_.powered = false;
    bus_.vdd = Voltage::V3_3;
    lose_power();
}

void SdCard::insert()
{
    present_ = true;
    set_power(bus_.powered, bus_.vdd);
}

void SdCard::remove()
{
    present_ = false;
    lose_power();
}

void SdCard::set_clock(uint32_t hz)
{
    bus_.clock_hz = hz;
    if (vswitch_ == VoltageSwitch::LinesLow && hz == 0) {
        vswitch_ = VoltageSwitch::ClockStopped;
        vswitch_at_ = now();
    } else if (vswitch_ == VoltageSwitch::ClockStopped && hz != 0) {
        // The switch holds only when the host moved to 1.8 V while the clock
        // was stopped long enough; otherwise the card keeps CMD/DAT low and
        // needs a power cycle.
        if (bus_.signalling == Voltage::V1_8 && now() - vswitch_at_ >= kSwitchClockStop && !vswitch_hold_) {
            vswitch_ = VoltageSwitch::Done;
            signalling_ = Voltage::V1_8;
            mode_ = Timing::Sdr12;
            vswitch_at_ = now() + kSwitchRelease;
        } else {
            vswitch_ = VoltageSwitch::Failed;
        }
    }
}

CardState SdCard::state() const
{
    if (state_ == CardState::Prg && now() >= busy_until_)
        return CardState::Tran;
    if (state_ == CardState::Dis && now() >= busy_until_)
        return CardState::Stby;
    return state_;
}

void SdCard::settle()
{
    if (xfer_.sent_by != 0 && now() >= xfer_.sent_by)
        end_transfer();
    state_ = state();
    settle_functions();
}

bool SdCard::start_pcie()
{
    // An Express card goes over when it offered PCI Express in its last CMD8, or
    // straight after power-up, before any CMD8 committed it to the SD bus.
    const bool fresh = state_ == CardState::Idle && !cmd8_seen_;
    if (!present_ || !powered_ || !profile_.pcie || !(pcie_offered_ || fresh))
        return false;
    on_pcie_ = true;
    xfer_ = {};
    return true;
}

LineLevels SdCard::lines() const
{
    LineLevels l;
    if (!present_ || !powered_ || on_pcie_)
        return l;
    const bool switching = vswitch_ == VoltageSwitch::LinesLow || vswitch_ == VoltageSwitch::ClockStopped ||
                           vswitch_ == VoltageSwitch::Failed ||
                           (vswitch_ == VoltageSwitch::Done && now() < vswitch_at_);
    if (switching) {
        l.cmd = false;
        l.dat &= uint8_t(~0x0F);
    }
    if (now() < busy_until_)
        l.dat &= uint8_t(~0x01);
    return l;
}

uint32_t SdCard::status_word() const
{
    uint32_t s = uint32_t(state()) << status::kStateShift;
    if (locked_)
        s |= status::kCardIsLocked;
    if (now() >= busy_until_ && !(cmd_fault_ && cmd_fault_->kind == FaultKind::NotReadyForData))
        s |= status::kReadyForData;
    return s;
}

uint32_t SdCard::clean_clock_limit() const
{
    return std::min(profile_.max_clock_hz, mode_clock_limit(mode_, profile_.is_sd()));
}

Timing SdCard::wire_timing() const
{
    // MMC has no SDR12..SDR104: a host's single-edge UHS timing is the timing an MMC card
    // knows as HS200, judged by that mode's clock limit and phase windows.
    if (profile_.is_sd())
        return bus_.timing;
    switch (bus_.timing) {
    case Timing::Sdr12:
    case Timing::Sdr25:
    case Timing::Sdr50:
    case Timing::Sdr104: return Timing::Hs200;
    default: return bus_.timing;
    }
}

bool SdCard::frame_garbled(bool host_receives) const
{
    if (tran_)
        return false; // the UHS-II lanes judge their own packets
    if (bus_.clock_hz > clean_clock_limit())
        return true;
    // MMC I/O follows the host's level; an SD card changes level only by CMD11.
    if (profile_.is_sd() && bus_.signalling != signalling_)
        return true;
    // The phase windows narrow with the clock: up to half the mode's clock limit every
    // phase has margin enough.
    const Timing timing = wire_timing();
    if (uint64_t(bus_.clock_hz) * 2 <= mode_clock_limit(timing, profile_.is_sd()))
        return false;
    const unsigned t = unsigned(timing);
    return host_receives ? !profile_.sample_windows[t].contains(bus_.sample_phase)
                         : !profile_.drive_windows[t].contains(bus_.drive_phase);
}

bool SdCard::data_garbled(bool host_receives) const
{
    if (frame_garbled(host_receives))
        return true;
    if (xfer_.bus_test || tran_)
        return false;
    return bus_.width != width_ || is_ddr(bus_.timing) != is_ddr(mode_);
}

void SdCard::reject(Reply& r)
{
    pending_errors_ |= status::kIllegalCommand;
    r.silent = true;
}

CommandResult SdCard::command(uint8_t index, uint32_t argument)
{
    CommandResult out;
    settle();
    index &= 63;
    const bool app = app_pending_;
    app_pending_ = false;
    cmd_index_ = index;
    cmd_app_ = app;
    cmd_occurrence_ = faults_.count(index, app);
    cmd_fault_ = faults_.command_fault(index, app, cmd_occurrence_);
    const FaultKind fault = cmd_fault_ ? cmd_fault_->kind : FaultKind::SwitchLinesStayHigh;
    const bool faulted = cmd_fault_ != nullptr;

    const uint32_t hz = bus_.clock_hz;
    const auto timeout = [&] {
        out.status = CommandStatus::Timeout;
        out.bus_time = hz ? command_time(ResponseType::None, hz) + clock_time(kResponseWindowClocks, hz) : 0;
        cmd_fault_ = nullptr;
        return out;
    };
    if (!present_ || !powered_ || (hz == 0 && !tran_) || state_ == CardState::Inactive || vswitch_ == VoltageSwitch::Failed ||
        on_pcie_)
        return timeout();
    if (faulted && fault == FaultKind::Removal) {
        remove();
        return timeout();
    }
    if (faulted && fault == FaultKind::PowerLoss) {
        lose_power();
        power_up();
        return timeout();
    }
    if (faulted && fault == FaultKind::NoResponse)
        return timeout();
    if (frame_garbled(false)) {
        // The card saw a bad CRC7: it ignores the frame and reports it next time.
        pending_errors_ |= status::kComCrcError;
        return timeout();
    }

    const CommandTable& base = profile_.is_sd() ? kSdCommands : kMmcCommands;
    const CommandSpec* entry = app && kSdAppCommands[index].name && profile_.is_sd() ? &kSdAppCommands[index] : &base[index];
    const uint16_t ccc = uint16_t(field(csd_, csd::kCccHi, csd::kCccLo));
    if (!entry->name || !(entry->states & state_bit(state_)) || (locked_ && !entry->when_locked) ||
        !(ccc & (1u << entry->cls)) || blocked_by_queue(index, app)) {
        pending_errors_ |= status::kIllegalCommand;
        return timeout();
    }

    const uint32_t before = status_word() | (app ? status::kAppCmd : 0);
    Reply r;
    (this->*entry->handler)(argument, r);
    if (r.silent)
        return timeout();
    finish_response(*entry, index, before, r, out);
    note_block_send(out.bus_time);
    if (faulted && (fault == FaultKind::ResponseCrc || fault == FaultKind::ResponseHeader))
        out.status = CommandStatus::CrcError;
    out.header_garbled = faulted && fault == FaultKind::ResponseHeader;
    cmd_fault_ = nullptr;
    return out;
}

void SdCard::finish_response(const CommandSpec& entry, uint8_t index, uint32_t before, Reply& r, CommandResult& out)
{
    const ResponseType type = entry.response;
    uint32_t word = r.word;
    if (r.word_as_is) {
        word = r.word;
    } else if (type == ResponseType::R1 || type == ResponseType::R1b || type == ResponseType::R6) {
        const uint32_t s = before | r.errors | pending_errors_;
        pending_errors_ = r.later;
        word = type == ResponseType::R6 ? uint32_t(rca_) << 16 | r6_status(s) : s;
    }
    out.type = type;
    out.status = CommandStatus::Ok;
    if (type == ResponseType::R2) {
        out.bytes[0] = 0x3F;
        std::copy(r.reg, r.reg + 16, out.bytes + 1);
        out.length = 17;
    } else if (type != ResponseType::None) {
        out.bytes[0] = type == ResponseType::R3 ? 0x3F : index;
        for (int i = 0; i < 4; ++i)
            out.bytes[1 + i] = uint8_t(word >> (24 - 8 * i));
        out.bytes[5] = type == ResponseType::R3 ? 0xFF : uint8_t(crc7(out.bytes, 5) << 1 | 1);
        out.length = 6;
    }
    const uint32_t hz = bus_.clock_hz;
    out.bus_time = command_time(type, hz);
    Nanoseconds busy = r.busy;
    if (cmd_fault_ && cmd_fault_->kind == FaultKind::Busy)
        busy = cmd_fault_->busy;
    if (busy) {
        out.busy_time = busy;
        busy_until_ = busy == kForever ? kForever : std::max(busy_until_, now() + out.bus_time + busy);
    }
    if (type != ResponseType::None && frame_garbled(true))
        out.status = CommandStatus::CrcError;
}

} // namespace hwsim::cards
