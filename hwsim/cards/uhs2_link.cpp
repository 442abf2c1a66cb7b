/*
 * Models the card's end of the lanes as a state machine that turns host packets into register
 * accesses or SD commands on the shared SdCard. packet() checks that the link can answer, hands
 * over to native() or sd_tran() and adds up the lane time. An accepted DCMD fills data_, and
 * data_block() then moves one block per call. Written settings sit in regs_ and reach lanes_ and
 * applied_ at Config Completion, except the speed range, which waits in pending_range_ for wake().
 * The host image in host_ is compared on wake-ups and data blocks, so it must be current before
 * either.
 */
#include "uhs2_link.h"

#include <algorithm>

#include "sd_card.h"

namespace hwsim::cards {

namespace {

// Native command registers.
constexpr unsigned kRegGoDormant = 0x201, kRegDeviceInit = 0x202, kRegEnumerate = 0x203, kRegTransAbort = 0x204;
// Setting registers (32-bit words).
constexpr unsigned kRegGenSettings = 0x008, kRegGenSettingsHi = 0x009, kRegPhySettings = 0x00A,
                   kRegPhySettingsHi = 0x00B, kRegLinkSettings = 0x00C, kRegLinkSettingsHi = 0x00D;
constexpr uint32_t kConfigCompletion = 1u << 31;
constexpr uint8_t kDeviceInitCf = 0x08; // payload byte 1 bit 3
constexpr uint8_t kResponseNak = 0x80;
constexpr uint8_t kHibernate = 0x80;
constexpr uint8_t kRangeMask = 0xC0;
constexpr uint32_t kGenSettingsPowerMode = 0x01;
// The card's capability values.
constexpr uint32_t kGenCapsLanes2lHd = 0x0100, kGenCapsMemory = 0x10000;
// PHY capabilities: hibernate, and the PHY major revision in bits 5:4 (revision 2,
// bit 4, offers ranges C and D).
constexpr uint32_t kPhyCapsHibernate = 0x8000, kPhyCapsRevision2 = 0x10;
constexpr uint32_t kPhyCapsLss = 0x44;      // N_LSS_DIR 4, N_LSS_SYN 4 (bits 39:32)
constexpr uint32_t kPhyCapsEidlGap = 0x200; // N_EIDL recovery/gap 2 (bits 43:40), revision 2
constexpr uint8_t kLinkCapsDataGap = 0x01;
constexpr uint32_t kLinkCapsRevision = 0x10; // N_FCU field 0: 256 blocks
constexpr uint32_t kLinkSettingsReset = 0x20000100; // MAX_BLKLEN 512, N_FCU 1
constexpr Nanoseconds kTrainTime = 100'000, kWakeTime = 100'000;
constexpr uint32_t kOpenEnded = 0x400000; // a transfer length the host never reaches

// Everything inside is sent to the card as an SD-TRAN command.
class TranScope {
public:
    // The destructor clears the flag on each way out, early NAK returns included. It writes false
    // rather than the earlier value, so scopes on one flag must not nest.
    explicit TranScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~TranScope() { flag_ = false; }

private:
    bool& flag_;
};

} // namespace

Uhs2Link::Uhs2Link(SdCard& card) : card_(card) { reset_link_state(); }

// Leaves state_, silent_, the host image, the packet count and an armed wake glitch alone;
// link_start() and power_lost() set the first two themselves.
void Uhs2Link::reset_link_state()
{
    initialised_ = false;
    node_ = 0;
    configured_ = false;
    dormant_asked_ = false;
    hibernate_ = false;
    pending_range_ = Uhs2Range::A;
    lanes_ = {};
    applied_ = {};
    regs_ = {};
    // Has to follow the clearing: bits 15:8 of the reset word hold 1, so N_FCU starts as 1 and not
    // as 0, which apply_settings() reads as 256.
    regs_[kRegLinkSettings] = kLinkSettingsReset;
    data_ = {};
}

// Clears hibernate state too, so a caller that wants it kept has to ask hibernating() first.
void Uhs2Link::power_lost()
{
    state_ = State::down;
    silent_ = false;
    reset_link_state();
}

uint32_t Uhs2Link::capability(unsigned reg) const
{
    const Uhs2Kind kind = card_.profile().uhs2;
    const bool hd = kind == Uhs2Kind::full || kind == Uhs2Kind::range_a || kind == Uhs2Kind::ranges_cd;
    const bool rev2 = kind == Uhs2Kind::ranges_cd;
    switch (reg) {
    case 0x000: return kGenCapsMemory | (hd ? kGenCapsLanes2lHd : 0);
    case 0x002: return kPhyCapsHibernate | (rev2 ? kPhyCapsRevision2 : 0);
    case 0x003: return kPhyCapsLss | (rev2 ? kPhyCapsEidlGap : 0);
    case 0x004: return kLinkCapsRevision;
    case 0x005: return kLinkCapsDataGap;
    default: return 0;
    }
}

bool Uhs2Link::link_start(Nanoseconds* time)
{
    *time = kTrainTime;
    if (!card_.present() || !card_.powered_ || card_.profile().uhs2 == Uhs2Kind::no_train)
        return false;
    // A link already up keeps its node id and settings and only loses its silence; from down or
    // dormant the host must initialise, enumerate and configure again.
    if (state_ != State::up) {
        reset_link_state();
        state_ = State::up;
    }
    silent_ = false;
    return true;
}

void Uhs2Link::link_stop()
{
    // A link stopped from hibernate keeps the card's state for the wake-up.
    if (state_ == State::dormant)
        return;
    state_ = State::down;
    data_ = {};
}

bool Uhs2Link::offers(Uhs2Range r) const
{
    switch (card_.profile().uhs2) {
    case Uhs2Kind::ranges_cd: return true;
    case Uhs2Kind::full: return r == Uhs2Range::A || r == Uhs2Range::B;
    default: return r == Uhs2Range::A;
    }
}

bool Uhs2Link::apply_settings()
{
    const uint8_t gap = uint8_t(regs_[kRegLinkSettingsHi] & 0xFF);
    // Checked before anything is stored, so a refused gap leaves lanes_ and applied_ as they were.
    if (gap < (capability(0x005) & 0xFF))
        return false;
    // N_FCU sits in bits 15:8, and 0 stands for 256: 0x20000100 gives 1, 0x20000000 gives 256.
    const unsigned n = (regs_[kRegLinkSettings] >> 8) & 0xFF;
    lanes_.n_fcu = n ? n : 256;
    lanes_.data_gap = gap;
    applied_.lss = uint8_t(regs_[kRegPhySettingsHi] & 0xFF);
    applied_.eidl = uint8_t(regs_[kRegPhySettingsHi] >> 8 & 0xFF);
    applied_.power_mode = uint8_t(regs_[kRegGenSettings] & kGenSettingsPowerMode);
    return true;
}

bool Uhs2Link::host_agrees_on_wake() const
{
    if (!configured_)
        return true;
    return uhs2_range(host_.range) == pending_range_ && host_.lss == applied_.lss && host_.eidl == applied_.eidl &&
           (host_.power_mode & kGenSettingsPowerMode) == applied_.power_mode;
}

Uhs2Response Uhs2Link::packet(const Uhs2Packet& p, uint32_t blocks, uint32_t block_len)
{
    Uhs2Response r;
    std::copy(p.header, p.header + 2, r.header);
    // The response echoes the command's argument with bit 7 cleared, since that bit carries NAK on
    // the way back.
    r.arg[0] = uint8_t(p.arg[0] & 0x7F);
    r.arg[1] = p.arg[1];
    const bool broadcast = !initialised_ || node_ == 0;
    if (state_ != State::up || silent_ || !card_.present() || !card_.powered_ ||
        (p.did() != node_ && !(broadcast && p.did() == 0)))
        return r; // time-out
    ++packets_;
    r.status = PacketStatus::Ok;
    // Only a write packet is charged for its payload here; the response payload is added once the
    // handler has set its length, and a NAK costs lane time too.
    r.bus_time = uhs2_packet_time(p.write() ? p.payload_len : 0, range()) + kUhs2Turnaround;
    if (p.native())
        r = native(p, r);
    else
        r = sd_tran(p, r, blocks, block_len);
    r.bus_time += uhs2_packet_time(r.payload_len, range());
    if (r.status == PacketStatus::Nak)
        r.arg[0] |= kResponseNak;
    return r;
}

Uhs2Response Uhs2Link::native(const Uhs2Packet& p, Uhs2Response r)
{
    const unsigned addr = p.address();
    const unsigned words = p.payload_len / 4;
    const bool write = p.write();
    auto nak = [&] {
        r.status = PacketStatus::Nak;
        return r;
    };
    if (p.type() != kUhs2PacketCcmd)
        return nak();
    if (addr >= 0x200) {
        if (!write)
            return nak();
        switch (addr) {
        case kRegDeviceInit:
            initialised_ = true;
            std::copy(p.payload, p.payload + 4, r.payload);
            r.payload[1] |= kDeviceInitCf;
            r.payload_len = 4;
            return r;
        case kRegEnumerate:
            if (!initialised_)
                return nak();
            node_ = 1;
            r.payload[0] = 0x11; // first and last node id
            r.payload_len = 4;
            return r;
        case kRegGoDormant:
            if (node_ == 0)
                return nak();
            // Only notes the request; the link stays up and answers packets until the host calls
            // enter_dormant().
            dormant_asked_ = true;
            hibernate_ = p.payload[0] & kHibernate;
            return r;
        case kRegTransAbort:
            data_ = {};
            card_.abandon_transfer();
            return r;
        default:
            return nak();
        }
    }
    // At least one word is counted, so an empty packet is range-checked too. With 16 registers,
    // two words at 0x00E fit and two at 0x00F are NAKed.
    if (node_ == 0 || addr + std::max(words, 1u) > regs_.size())
        return nak();
    if (!write) {
        // Higher word first: word w of the payload is register addr + words - 1 - w.
        for (unsigned w = 0; w < words; w++) {
            const unsigned reg = addr + words - 1 - w;
            const uint32_t v = reg < kRegGenSettings ? capability(reg) : regs_[reg];
            for (unsigned b = 0; b < 4; b++)
                r.payload[4 * w + b] = uint8_t(v >> (24 - 8 * b));
        }
        r.payload_len = p.payload_len;
        return r;
    }
    for (unsigned w = 0; w < words; w++) {
        const unsigned reg = addr + words - 1 - w;
        const uint32_t v = p.word(w);
        if (reg < kRegGenSettings)
            return nak(); // capabilities are read-only
        if (reg == kRegPhySettings) {
            const Uhs2Range range = uhs2_range(uint8_t(v & kRangeMask));
            if (!offers(range))
                return nak();
            // lanes_.range keeps the old speed until wake(), so the response to this packet is
            // still timed at it.
            pending_range_ = range;
        }
        regs_[reg] = v;
        if (reg == kRegGenSettingsHi && (v & kConfigCompletion)) {
            // apply_settings() reads the registers as they stand, so the link and PHY settings
            // have to be written before this bit.
            if (!apply_settings())
                return nak();
            configured_ = true;
        }
    }
    return r;
}

Uhs2Response Uhs2Link::sd_tran(const Uhs2Packet& p, Uhs2Response r, uint32_t blocks, uint32_t block_len)
{
    const bool dcmd = p.type() == kUhs2PacketDcmd;
    const uint8_t index = p.sd_index();
    const bool app = p.sd_app();
    const bool two_lane = dcmd && (p.arg[0] & kUhs2Tmode2lHd);
    const bool full_duplex_only = range() == Uhs2Range::C || range() == Uhs2Range::D;
    if (!configured_ || (p.type() != kUhs2PacketCcmd && !dcmd) ||
        (two_lane && (full_duplex_only || !(capability(0x000) & kGenCapsLanes2lHd)))) {
        r.status = PacketStatus::Nak;
        return r;
    }
    if (dcmd && (p.arg[0] & kUhs2TmodeLength))
        blocks = p.word(1);
    // Only CMD18 and CMD25 preset the card's block count. A length of 0, or one from 0x400000 up,
    // counts as open-ended and is passed as 0.
    const bool media_rw = dcmd && !app && (index == 18 || index == 25);
    TranScope scope(card_.tran_);
    if (app) {
        // An application command needs CMD55 first, with the RCA in the upper 16 bits: RCA 1 gives
        // 0x00010000. If it fails, the command itself is never sent.
        const CommandResult app_cmd = card_.command(55, uint32_t(card_.rca()) << 16);
        if (app_cmd.status != CommandStatus::Ok) {
            r.status = PacketStatus::Nak;
            return r;
        }
    }
    // The transfer length plays the part of CMD23: the card ends the transfer itself.
    if (media_rw)
        card_.block_count_ = blocks && blocks < kOpenEnded ? blocks : 0;
    card_.tran_block_len_ = block_len ? block_len : kUhs2Block;
    const CommandResult c = card_.command(index, p.word(0));
    if (!dcmd && !app && index == 12)
        data_ = {}; // CMD12 ends the open transfer
    if (c.status == CommandStatus::Timeout) {
        r.status = PacketStatus::Nak;
        return r;
    }
    if (c.status == CommandStatus::CrcError)
        r.status = c.header_garbled ? PacketStatus::HeaderError : PacketStatus::CrcError;
    r.busy_time = c.busy_time;
    if (c.type == ResponseType::R2) {
        std::copy(c.bytes + 1, c.bytes + 17, r.payload);
        r.payload_len = 16;
    } else if (c.type != ResponseType::None) {
        std::copy(c.bytes + 1, c.bytes + 5, r.payload);
        r.payload_len = 4;
    }
    // A response the host could not read opens no data phase, though its payload is still copied.
    if (dcmd && r.status == PacketStatus::Ok) {
        data_ = {true, p.write(), blocks, 0, block_len ? block_len : kUhs2Block, two_lane};
    }
    return r;
}

DataResult Uhs2Link::data_block(uint8_t* buf)
{
    DataResult res;
    if (!data_.open || state_ != State::up || silent_)
        return res;
    Uhs2LaneSetup s = lanes_;
    s.two_lane_hd = data_.two_lane;
    if (configured_ && host_.n_fcu != lanes_.n_fcu) {
        data_ = {};
        return res; // the flow-control bursts never match: time-out
    }
    // The block never reaches the card and moved does not advance, so the data phase stays open.
    if (configured_ && data_.write && host_.data_gap < lanes_.data_gap) {
        res.status = DataStatus::CrcError;
        res.bus_time = uhs2_block_time(s, data_.moved, data_.block_len);
        return res;
    }
    {
        TranScope scope(card_.tran_);
        res = data_.write ? card_.write_block(buf, data_.block_len) : card_.read_block(buf, data_.block_len);
    }
    res.bus_time += uhs2_block_time(s, data_.moved, data_.block_len);
    // A block counts whatever status the card returned. With three blocks the third call closes
    // the phase; a count of 0 is not matched, so the phase stays open.
    if (++data_.moved == data_.blocks)
        data_ = {};
    return res;
}

bool Uhs2Link::enter_dormant()
{
    if (state_ != State::up || !dormant_asked_)
        return false;
    dormant_asked_ = false;
    state_ = State::dormant;
    data_ = {};
    return true;
}

bool Uhs2Link::wake(Nanoseconds* time)
{
    *time = hibernate_ ? 2 * kWakeTime : kWakeTime;
    wake_errors_ = false;
    if (state_ != State::dormant || !card_.present() || !card_.powered_)
        return false;
    if (!host_agrees_on_wake()) {
        state_ = State::down; // no SYN: the host starts the link over
        return false;
    }
    state_ = State::up;
    hibernate_ = false;
    // The one place where a written range reaches the lanes; for a configured card
    // host_agrees_on_wake() has just matched it to the host's.
    lanes_.range = pending_range_;
    silent_ = false;
    // The glitch is used up by one successful wake; a failed wake leaves it armed.
    wake_errors_ = wake_glitch_;
    wake_glitch_ = false;
    return true;
}

} // namespace hwsim::cards
