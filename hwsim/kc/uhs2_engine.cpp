/*
 * Models the UHS-II host block: control writes drive a link state machine, while a transmit write
 * sends a packet to the card and, for a DCMD, moves its blocks through the ring shared with the
 * DMA engine. The card object answers at once and a scheduler event reveals the result later;
 * training, packets and blocks share event_. start_packet() leads to next_block(), which repeats
 * until end_transaction(). ADMA3 items are loaded into the same registers and take the same path.
 * Status registers are derived from the state flags, so entry points hold a Publish guard that
 * refreshes them on exit.
 */
#include "uhs2_engine.h"

#include <algorithm>

#include "chip.h"
#include "dma_engine.h"

namespace hwsim::kc {

using cards::DataStatus;
using cards::PacketStatus;
using namespace uhs2reg;

namespace {

constexpr uint8_t kCtrlLink = 0x01, kCtrlStop = 0x02, kCtrlClock = 0x04, kCtrlReset = 0x80;
// SD40_STATUS3: DLSM states in bits 7:3, clock ready bit 2, failed dormant entry bit 1.
constexpr uint8_t kDlsmWaitStbL = 0x08, kDlsmNoSync = 0x10, kDlsmActive = 0x20, kDlsmIdle = 0x28;
constexpr uint8_t kClockReady = 0x04, kDormantFailed = 0x02;
constexpr uint8_t kStatus1Crc = 0x10, kStatus1Header = 0x40;
constexpr uint8_t kTmout0Response = 0x04, kTmout1DataBurst = 0x01;
// SD40_ERR_ST: bit 3 stands for any header, frame or CRC error, bit 1 names a header error.
constexpr uint8_t kErrNak = 0x01, kErrHeader = 0x02, kErrCrc = 0x08;
constexpr uint8_t kBusyR1b = 0xC1;
constexpr uint8_t kStatus0Idle = 0x60, kStatus0Moving = 0x10;
constexpr uint8_t kRbReadWaiting = 0x02, kRbWriteTaken = 0x01;

// The host's settings image (0xE000 + 4 x register + byte) that its PHY and link layer
// run the lanes with: power-control mode, Config Completion, speed range, N_LSS, N_EIDL,
// N_FCU and the data gap.
constexpr uint16_t kHostPowerMode = 0xE020, kHostCfgDone = 0xE027, kHostRange = 0xE028, kHostLss = 0xE02C,
                   kHostEidl = 0xE02D, kHostNfcu = 0xE031, kHostGap = 0xE034;
constexpr uint8_t kHostCfgDoneBit = 0x80;

// kc51's 32-byte UHS-II items (layouts.h).
constexpr uint8_t kItemWrite = 0x80, kItemValid = 0x80, kItemHeaderDcmd = 0x1, kItemControlLength = 0xC2,
                  kItemControlStream = 0x02, kItemStream = 0x02, kItemPreStop = 0x02, kItemToCard = 0x01,
                  kItemFromCard = 0x03;
constexpr uint32_t kItemOpenLength = 0x80000000;

// Status and receive registers are the block's; SD40_TMOUT_1 bit 7 is a control bit.
// Host capabilities: two-lane half duplex (0xE001 bit 0), N_FCU 256 (0xE011 = 0),
// data gap 1 (0xE014). N_FCU in the settings starts at 1, as the card's does.
constexpr RegBehaviour kRegs[] = {
    {.addr = 0xEC17, .readonly = 0xFF}, {.addr = 0xEC18, .readonly = 0xFF}, {.addr = 0xEC19, .readonly = 0xFF},
    {.addr = 0xEC1A, .readonly = 0xFF}, {.addr = 0xEC1B, .readonly = 0xFF}, {.addr = 0xEC1C, .readonly = 0xFF},
    {.addr = 0xEC1D, .readonly = 0xFF}, {.addr = 0xEC1E, .readonly = 0xFF}, {.addr = 0xEC1F, .readonly = 0xFF},
    {.addr = 0xEC20, .readonly = 0xFF}, {.addr = 0xEC21, .readonly = 0xFF}, {.addr = 0xEC22, .readonly = 0xFF},
    {.addr = 0xEC23, .readonly = 0xFF}, {.addr = 0xEC24, .readonly = 0xFF}, {.addr = 0xEC25, .readonly = 0xFF},
    {.addr = 0xEC26, .readonly = 0xFF}, {.addr = 0xEC27, .readonly = 0xFF}, {.addr = 0xEC28, .readonly = 0xFF},
    {.addr = 0xEC29, .readonly = 0xFF}, {.addr = 0xEC2A, .readonly = 0xFF}, {.addr = kTran, .readonly = 0x7F},
    {.addr = kStatus0, .readonly = 0xFF},   {.addr = kStatus1, .readonly = 0xFF}, {.addr = 0xEC2F, .readonly = 0xFF},
    {.addr = 0xEC31, .readonly = 0xFF},     {.addr = kTmout0, .readonly = 0xFF},  {.addr = kTmout1, .readonly = 0x7F},
    {.addr = kErrSt, .readonly = 0xFF},     {.addr = kStReg2, .readonly = 0xFF},  {.addr = kCtrl, .busy = 0x80},
    {.addr = 0xE001, .reset = 0x01},
    {.addr = 0xE014, .reset = 0x01},
    {.addr = kHostNfcu, .reset = 0x01},
};

} // namespace

// Publishes the status registers when the scope it guards ends.
class Uhs2Engine::Publish {
public:
    explicit Publish(Uhs2Engine* e) : e_(e) {}
    // Running in the destructor covers the early returns as well. Guards may nest, since publish()
    // just recomputes the registers from the current state.
    ~Publish() { e_->publish(); }

private:
    Uhs2Engine* e_;
};

std::span<const RegBehaviour> Uhs2Engine::registers() { return kRegs; }

// Null when the slot is empty, the card is not present or it offers no UHS-II side; callers test
// for it before they use the bus.
cards::Uhs2Bus* Uhs2Engine::card() const
{
    cards::SdBus* sd = chip_.sd_card();
    return sd && sd->present() ? sd->uhs2() : nullptr;
}

bool Uhs2Engine::gated_on() const
{
    const RegisterFile& r = chip_.regs();
    // Besides slot power this needs 0xFD69 bit 4 set with bit 2 clear, and the low three bits of
    // 0xFD5C equal to 5.
    return chip_.sd_slot_powered() && (r.peek(0xFD69) & 0x14) == 0x10 && (r.peek(0xFD5C) & 0x07) == 5;
}

cards::Uhs2HostSettings Uhs2Engine::host_settings() const
{
    const RegisterFile& r = chip_.regs();
    cards::Uhs2HostSettings h;
    h.range = r.peek(kHostRange);
    h.lss = r.peek(kHostLss);
    h.eidl = r.peek(kHostEidl);
    h.power_mode = r.peek(kHostPowerMode);
    // The register has eight bits, so 0 stands for 256. This also keeps at_group_end() from
    // dividing by zero.
    h.n_fcu = r.peek(kHostNfcu) ? r.peek(kHostNfcu) : 256;
    h.data_gap = r.peek(kHostGap);
    return h;
}

uint32_t Uhs2Engine::host_block_len() const
{
    const RegisterFile& r = chip_.regs();
    // A 12-bit length: the high register holds bits 11:4 and the upper nibble of the low one bits
    // 3:0. High 0x20 with low 0x00 gives 0x200, 512 bytes; a length of 0 also counts as 512.
    const uint32_t len = uint32_t(r.peek(kBlockLenHi)) << 4 | r.peek(kBlockLenLo) >> 4;
    return len ? len : 512;
}

bool Uhs2Engine::owns(uint16_t addr) const { return addr == kTran || addr == kCtrl; }

void Uhs2Engine::register_written(uint16_t addr, uint8_t)
{
    Publish publish(this);
    const uint8_t v = chip_.regs().peek(addr);
    if (addr == kTran && (v & kTranStart))
        start_packet();
    else if (addr == kCtrl)
        control_written(v);
}

void Uhs2Engine::control_written(uint8_t ctrl)
{
    // The reset bit is dropped from the local copy and the remaining bits still take effect, so
    // one write can reset the engine and start or stop the link.
    if (ctrl & kCtrlReset) {
        reset_transaction();
        ctrl &= uint8_t(~kCtrlReset);
    }
    // A dormant link outlasts the clearing of the link bit, so that a later write can wake it.
    if (!(ctrl & kCtrlLink)) {
        if (link_ != Link::off && link_ != Link::dormant)
            stop_link();
        return;
    }
    if (ctrl & kCtrlStop) {
        // The link counts as dormant even if the card refused; dormant_failed_ keeps the refusal
        // for SD40_STATUS3 and for the wake path. The state is assigned after reset_transaction(),
        // which may itself set no_sync.
        if (link_ == Link::active || link_ == Link::idle) {
            cards::Uhs2Bus* c = card();
            dormant_failed_ = !(c && c->enter_dormant());
            reset_transaction();
            link_ = Link::dormant;
        }
        return;
    }
    if (link_ == Link::dormant) {
        // Wake: bits 1:0 = 1. A card that never went dormant is still up.
        cards::Uhs2Bus* c = card();
        Nanoseconds t = 0;
        bool ok = dormant_failed_ ? c != nullptr && c->link_up() : false;
        bool glitched = false;
        // The settings reach the card before wake(), and the PHY is checked for the range they
        // select. With no card or the slot gated off, ok stays false and the attempt ends in
        // no_sync.
        if (!dormant_failed_ && c != nullptr && gated_on()) {
            c->host_settings(host_settings());
            ok = c->wake(&t) && chip_.uhs2_phy_trains(cards::uhs2_range(chip_.regs().peek(kHostRange)));
            glitched = ok && c->wake_had_errors();
        }
        dormant_failed_ = false;
        training_ = true;
        link_ = Link::training;
        chip_.scheduler().cancel(event_);
        // The outcome is settled here and shown when training ends, so later register writes do
        // not change it. A wake that took no time still trains for 1000 ns.
        event_ = chip_.scheduler().schedule_in(t ? t : 1000, [this, ok, glitched] {
            event_ = 0;
        Publish publish(this);
            training_ = false;
            link_ = ok ? Link::idle : Link::no_sync;
            // A symbol error the PHY saw while synchronising stays latched (cleared by the
            // next packet or the engine reset, as any other error).
            if (glitched)
                chip_.regs().set_bits(kStatus1, kStatus1Crc, true);
            chip_.engines_progressed();
        });
        return;
    }
    // A repeated control write must not restart a link that is training or up. One that waits for
    // STB.L or lost sync gets a new attempt with such a write.
    const bool startable = link_ == Link::off || link_ == Link::waiting_stbl || link_ == Link::no_sync;
    if ((ctrl & (kCtrlLink | kCtrlClock)) == (kCtrlLink | kCtrlClock) && startable)
        start_link();
}

void Uhs2Engine::start_link()
{
    cards::Uhs2Bus* c = card();
    if (!c || !gated_on()) {
        // No event is scheduled in this state, so a card or gate that arrives later is noticed at
        // the next control write.
        link_ = Link::waiting_stbl;
        return;
    }
    Nanoseconds t = 0;
    // A start trains in range A whatever range the host settings hold; the configured range is
    // checked on waking from dormant.
    const bool ok = c->link_start(&t) && chip_.uhs2_phy_trains(cards::Uhs2Range::A);
    training_ = true;
    link_ = Link::training;
    chip_.scheduler().cancel(event_);
    event_ = chip_.scheduler().schedule_in(t, [this, ok] {
        event_ = 0;
        Publish publish(this);
        training_ = false;
        link_ = ok ? Link::active : Link::no_sync;
        chip_.engines_progressed();
    });
}

// Tells the card, drops the running packet and cancels training. event_ is cancelled here in any
// case, because reset_transaction() does so just for an open transaction.
void Uhs2Engine::stop_link()
{
    end_burst_tail();
    if (cards::Uhs2Bus* c = card())
        c->link_stop();
    reset_transaction();
    chip_.scheduler().cancel(event_);
    event_ = 0;
    training_ = false;
    link_ = Link::off;
    chip_.engines_progressed();
}

void Uhs2Engine::bus_changed()
{
    Publish publish(this);
    // Losing power, clock or select takes a running link down, but a dormant one keeps its state.
    // Gating on starts nothing by itself; that takes a control write.
    if (!gated_on() && link_ != Link::off && link_ != Link::dormant)
        stop_link();
}

void Uhs2Engine::abort()
{
    Publish publish(this);
    end_burst_tail();
    // Cleared without chain_finished(), so an aborted chain is not reported to the DMA engine from
    // here.
    chain_ = Chain::none;
    reset_transaction();
    chip_.scheduler().cancel(event_);
    event_ = 0;
    training_ = false;
    link_ = Link::off;
    dormant_failed_ = false;
}

void Uhs2Engine::reset_transaction()
{
    // On the early revisions a reset while the link still ends a read burst leaves the
    // two ends out of step: the link reads no sync and carries nothing until restarted.
    if (burst_tail_ && (link_ == Link::active || link_ == Link::idle))
        link_ = Link::no_sync;
    end_burst_tail();
    // event_ may belong to link training, so it is cancelled just when a transaction owns it.
    // Without this test an engine reset during training would leave the link in training for good.
    if (transaction_) {
        chip_.scheduler().cancel(event_);
        event_ = 0;
        Publish publish(this);
    }
    transaction_ = data_ = moving_ = false;
    RegisterFile& r = chip_.regs();
    // Neither the end nor the error bit is set: a dropped transaction does not look finished.
    r.poke(kTran, 0);
    for (uint16_t a : {kStatus1, kTmout0, kErrSt, kStReg2})
        r.poke(a, 0);
    r.poke(kTmout1, uint8_t(r.peek(kTmout1) & 0x80));
}

// Rebuilds the packet from the transmit registers. Native packets and SD-TRAN packets keep their
// argument in different registers, and in a DCMD the transfer mode comes from kArg2 while the
// direction bit stays in kArg0.
cards::Uhs2Packet Uhs2Engine::read_packet(uint32_t* blocks) const
{
    const RegisterFile& r = chip_.regs();
    cards::Uhs2Packet p;
    p.header[0] = r.peek(kHdr);
    p.header[1] = r.peek(kHdr + 1);
    const bool dcmd = p.type() == cards::kUhs2PacketDcmd;
    if (p.native()) {
        p.arg[0] = dcmd ? uint8_t((r.peek(kArg0) & 0x80) | (r.peek(kArg2) & 0x78)) : r.peek(kArg0);
        p.arg[1] = r.peek(kArg1);
    } else {
        p.arg[0] = uint8_t((r.peek(kArg0) & 0x80) | (r.peek(kArg2) & 0x7F));
        p.arg[1] = r.peek(kArg3);
    }
    auto reg_word = [&](uint16_t lsb) {
        return uint32_t(r.peek(lsb + 3)) << 24 | uint32_t(r.peek(lsb + 2)) << 16 | uint32_t(r.peek(lsb + 1)) << 8 |
               r.peek(lsb);
    };
    *blocks = 0;
    // A DCMD carries eight payload bytes. Its block count is DW1 when the mode has the length
    // flag, otherwise the stream length in kTlen, which is not part of the payload.
    if (dcmd) {
        // Word 0 the argument (DW0), word 1 the length (DW1).
        const uint32_t w[2] = {reg_word(kPld), reg_word(kPld + 4)};
        // The registers hold words with the low byte first, the packet sends the high byte first:
        // a DW0 of 0x12345678 becomes payload bytes 0x12, 0x34, 0x56, 0x78.
        for (unsigned i = 0; i < 8; i++)
            p.payload[i] = uint8_t(w[i / 4] >> (24 - 8 * (i % 4)));
        p.payload_len = 8;
        *blocks = (p.arg[0] & cards::kUhs2TmodeLength) ? w[1] : reg_word(kTlen);
    } else {
        // Right-aligned: payload byte 0 of n at kPld + n - 1.
        static constexpr unsigned plen[] = {0, 4, 8, 16};
        // Bits 5:4 of kArg0 select the payload size of a native packet. Code 2 means 8 bytes, with
        // payload byte 0 read from kPld + 7 and byte 7 from kPld. An SD-TRAN command has 4.
        const unsigned n = p.native() ? plen[(r.peek(kArg0) >> 4) & 3] : 4;
        for (unsigned i = 0; i < n; i++)
            p.payload[i] = r.peek(uint16_t(kPld + n - 1 - i));
        p.payload_len = n;
    }
    return p;
}

// Sends what the transmit registers hold and schedules the handling of the answer. Both software
// and the ADMA3 chain come through here, so the registers must be complete before the call.
void Uhs2Engine::start_packet()
{
    RegisterFile& r = chip_.regs();
    // A new start replaces whatever was in flight; the old completion must not fire into the new
    // transaction.
    chip_.scheduler().cancel(event_);
    event_ = 0;
    for (uint16_t a : {kStatus1, kTmout0, kErrSt, kStReg2})
        r.poke(a, 0);
    r.poke(kTmout1, uint8_t(r.peek(kTmout1) & 0x80));
    r.poke(kTran, kTranStart);
    uint32_t blocks = 0;
    const cards::Uhs2Packet p = read_packet(&blocks);
    const bool dcmd = p.type() == cards::kUhs2PacketDcmd;
    // Taken once per packet, so a later write to the length registers does not change the block
    // size of a running transfer.
    block_len_ = host_block_len();
    transaction_ = true;
    moving_ = true;
    data_ = false;
    write_ = p.write();
    blocks_left_ = blocks;
    blocks_moved_ = 0;
    block_landed_ = false;
    end_burst_tail();
    cards::Uhs2Bus* c = card();
    const bool running = link_ == Link::active || link_ == Link::idle;
    // SD-TRAN packets go out only once the host's own settings are complete.
    const bool sendable = p.native() || (r.peek(kHostCfgDone) & kHostCfgDoneBit);
    cards::Uhs2Response res;
    // If a condition fails, nothing is sent and the default-constructed response is handled below
    // like an answer.
    if (c && running && gated_on() && sendable) {
        c->host_settings(host_settings());
        res = c->packet(p, blocks, block_len_);
    }
    chip_.journal().add(chip_.scheduler().now(), Access::sd_command, p.arg[1], p.word(0));
    Nanoseconds t = res.bus_time;
    // Busy time counts just when the masked busy control reads 0xC1. With endless busy no event is
    // scheduled: transaction_ and moving_ stay set until a reset, a link stop, an abort or a new
    // packet clears the way.
    if (res.status == PacketStatus::Timeout)
        t += kResponseTimeout;
    else if ((r.peek(kBusyCtl) & 0xC3) == kBusyR1b && res.busy_time != cards::kForever)
        t += res.busy_time;
    else if (res.busy_time == cards::kForever && (r.peek(kBusyCtl) & 0xC3) == kBusyR1b)
        return; // busy never ends
    event_ = chip_.scheduler().schedule_in(t, [this, res, dcmd, native = p.native()] {
        event_ = 0;
        Publish publish(this);
        moving_ = false;
        RegisterFile& regs = chip_.regs();
        regs.poke(kRxHdr, res.header[0]);
        regs.poke(kRxHdr + 1, res.header[1]);
        regs.poke(kRxArg0, res.arg[0]);
        regs.poke(kRxArg1, res.arg[1]);
        // Clears what a longer earlier reply left behind.
        for (unsigned i = 0; i < 16; i++)
            regs.poke(uint16_t(kRxPld + i), 0);
        for (unsigned i = 0; i < res.payload_len; i++) {
            // Native replies right-aligned; SD-TRAN replies word by word, word 0 at DW0.
            const unsigned at = native ? res.payload_len - 1 - i : (i / 4) * 4 + 3 - i % 4;
            regs.poke(uint16_t(kRxPld + at), res.payload[i]);
        }
        switch (res.status) {
        case PacketStatus::Timeout:
            fail(kTmout0, kTmout0Response);
            return;
        case PacketStatus::Nak:
            fail(kErrSt, kErrNak);
            return;
        case PacketStatus::CrcError:
            // The error register is written before fail(), which ends the transaction and notifies
            // the other engines, so both registers are complete by then.
            regs.poke(kErrSt, kErrCrc);
            fail(kStatus1, kStatus1Crc);
            return;
        case PacketStatus::HeaderError:
            regs.poke(kErrSt, kErrHeader | kErrCrc);
            fail(kStatus1, kStatus1Header);
            return;
        case PacketStatus::Ok:
            break;
        }
        // Other packets are complete with their response. A DCMD now opens its data stage, and
        // data_ lets pump() move blocks from here on.
        if (!dcmd) {
            end_transaction(true);
            return;
        }
        data_ = true;
        next_block();
    });
}

// Starts at most one block and is called again after the response, after each finished block and
// from pump(). When the ring is not ready it returns without an event, and pump() has to resume
// it.
void Uhs2Engine::next_block()
{
    Publish publish(this);
    if (moving_ || !transaction_)
        return;
    cards::Uhs2Bus* c = card();
    // Tested before the card's data state, so a transfer whose last block has moved ends well even
    // if the card has closed its data stage.
    if (blocks_left_ == 0) {
        end_transaction(true);
        return;
    }
    if (!c || !c->data_open() || !gated_on()) {
        fail(kTmout1, kTmout1DataBurst);
        return;
    }
    std::deque<uint8_t>& ring = chip_.ring();
    block_.assign(block_len_, 0);
    if (!write_) {
        // A read goes on while the DMA wants more than the ring holds: 512 wanted with an empty
        // ring starts a block, with 512 bytes already there it waits. block_landed_ is cleared so
        // that further calls in the same pause do not start the burst tail again.
        if (chip_.dma().wanted() <= ring.size()) {
            if (block_landed_ && at_group_end())
                start_burst_tail();
            block_landed_ = false;
            return; // the host has not granted the next block
        }
    } else {
        // A write needs a whole block; a partly filled ring is left untouched until the DMA adds
        // the rest.
        if (ring.size() < block_len_)
            return; // waits for the DMA
        std::copy(ring.begin(), ring.begin() + block_len_, block_.begin());
        ring.erase(ring.begin(), ring.begin() + block_len_);
    }
    end_burst_tail(); // the host granted more: the burst goes on
    moving_ = true;
    // The card takes or fills block_ right away. Read data enters the ring in the event below, and
    // not at all if the block failed.
    block_result_ = c->data_block(block_.data());
    if (block_result_.busy_time == cards::kForever)
        return; // programming never ends
    event_ = chip_.scheduler().schedule_in(block_result_.bus_time + block_result_.busy_time, [this] {
        event_ = 0;
        Publish publish(this);
        moving_ = false;
        const cards::DataResult res = block_result_;
        if (res.status == DataStatus::Timeout) {
            fail(kTmout1, kTmout1DataBurst);
            return;
        }
        if (res.status != DataStatus::Ok) {
            chip_.regs().poke(kErrSt, kErrCrc);
            fail(kStatus1, kStatus1Crc);
            return;
        }
        if (!write_) {
            chip_.ring().insert(chip_.ring().end(), block_.begin(), block_.end());
            block_landed_ = true;
        }
        // The counters are updated before the DMA runs. Should dma().pump() lead back into pump(),
        // the next block starts there and the next_block() below returns at its moving_ test.
        blocks_left_--;
        blocks_moved_++;
        chip_.dma().pump();
        next_block();
    });
}

void Uhs2Engine::pump()
{
    Publish publish(this);
    if (transaction_ && data_ && !moving_)
        next_block();
}

// Also true before the first block, as 0 is a multiple of any group size. With N_FCU 4 it holds
// after 0, 4 and 8 blocks.
bool Uhs2Engine::at_group_end() const { return blocks_moved_ % host_settings().n_fcu == 0; }

bool Uhs2Engine::early_revision() const
{
    const ChipId id = chip_.profile().chip;
    return (id == ChipId::kc41 && chip_.ic_version() <= 4) || (id == ChipId::kc42 && chip_.ic_version() <= 3);
}

// On early revisions the link needs kBurstTail to end a read burst when the host grants no further
// block. An engine reset inside that time costs the link its sync; on other revisions this does
// nothing.
void Uhs2Engine::start_burst_tail()
{
    if (!early_revision())
        return;
    end_burst_tail();
    burst_tail_ = true;
    tail_event_ = chip_.scheduler().schedule_in(kBurstTail, [this] {
        tail_event_ = 0;
        Publish publish(this);
        burst_tail_ = false;
        chip_.engines_progressed();
    });
}

void Uhs2Engine::end_burst_tail()
{
    if (tail_event_)
        chip_.scheduler().cancel(tail_event_);
    tail_event_ = 0;
    burst_tail_ = false;
}

void Uhs2Engine::fail(uint16_t reg, uint8_t bits)
{
    RegisterFile& r = chip_.regs();
    // ORed in, so error bits set just before the call survive.
    r.poke(reg, uint8_t(r.peek(reg) | bits));
    end_transaction(false);
}

void Uhs2Engine::end_transaction(bool ok)
{
    Publish publish(this);
    end_burst_tail();
    // Saved because the flags are cleared before the other engines are told; they must find this
    // transaction closed, and the DMA is failed just when the data stage had been reached.
    const bool had_data = data_;
    transaction_ = data_ = moving_ = false;
    RegisterFile& r = chip_.regs();
    r.poke(kTran, uint8_t(kTranEnd | (ok ? 0 : kTranError)));
    if (!ok) {
        if (had_data)
            chip_.dma().fail();
        if (chain_ != Chain::none)
            chain_failed();
        chip_.card_transfer_failed();
    } else if (chain_ == Chain::length) {
        // The DCMD of a length item is done, but its data may still sit in the ring;
        // chain_data_moved() completes the item once the DMA has drained.
        chain_dcmd_done_ = true;
        chain_data_moved();
    }
    chip_.engines_progressed();
}

// ---------------------------------------------------------------- ADMA3 chain items

void Uhs2Engine::chain_failed()
{
    // Cleared first, so that state set up by an item started from within chain_finished() would
    // not be overwritten.
    chain_ = Chain::none;
    chip_.dma().chain_finished(irq::kDataError);
}

void Uhs2Engine::chain_done()
{
    chain_ = Chain::none;
    chip_.dma().chain_finished(0);
}

void Uhs2Engine::chain_data_moved()
{
    if (chain_ == Chain::none || !chip_.dma().drained())
        return;
    // A length item needs both the drained DMA and the end of its DCMD, in either order. A stream
    // item is complete with the drain, since its DCMD may stay open for the following data items.
    if (chain_ == Chain::stream || chain_dcmd_done_)
        chain_done();
}

// Code for the high nibble of an item's DMA configuration: 0x20 plus 0x10 per doubling. An N_FCU
// of 8 gives 0x50 and 256 gives 0xA0; 1 and values that are no power of two give 0x20.
uint8_t Uhs2Engine::transfer_size_code(unsigned n_fcu)
{
    uint8_t code = 0x20;
    if (n_fcu < 2 || (n_fcu & (n_fcu - 1)) != 0)
        return code;
    for (unsigned n = n_fcu; n > 1; n >>= 1)
        code = uint8_t(code + 0x10);
    return code;
}

bool Uhs2Engine::item_well_formed(uint8_t type, const Adma3UhsDesc& d) const
{
    const RegisterFile& r = chip_.regs();
    const bool length_item = type == kAdma3UhsNormal;
    const bool write = d.arg0 & kItemWrite;
    const unsigned n_fcu = r.peek(kHostNfcu) ? r.peek(kHostNfcu) : 256;
    // Bytes 4-7 carry the block length as the host's image does (length << 4).
    const uint32_t block_bytes = le32(d.block_len) >> 4;
    // The length field must have its low four bits clear and match the host's block length: 512
    // bytes are stored as 0x2000.
    const bool fields = le32(d.reserved0) == 0 && le32(d.block_len) == block_bytes << 4 &&
                        block_bytes == host_block_len() &&
                        ((d.header[0] >> 4) & 0x0F) == kItemHeaderDcmd && d.header[1] == 0 &&
                        d.control == (length_item ? kItemControlLength : kItemControlStream) &&
                        (d.arg0 & ~kItemWrite) == 0 && (d.valid == kItemValid);
    // A length item states its size in blocks, so 8 blocks of 512 need a byte count of 4096 and a
    // zero stream length. A stream item has a nonzero stream length, no block count and the
    // open-length marker as byte count.
    const bool mode = length_item ? (d.tmode & cards::kUhs2TmodeLength) && le32(d.stream_len) == 0 &&
                                        le32(d.byte_count) == uint32_t(le16(d.block_count)) * block_bytes &&
                                        d.stream == 0
                                  : !(d.tmode & cards::kUhs2TmodeLength) && le16(d.block_count) == 0 &&
                                        le32(d.stream_len) != 0 && le32(d.byte_count) == kItemOpenLength &&
                                        d.stream == kItemStream;
    // The low nibble must agree with the direction bit of arg0, the high one with the N_FCU now in
    // the host settings.
    const bool dma_cfg = (d.dma_cfg & 0x0F) == (write ? kItemToCard : kItemFromCard) &&
                         (d.dma_cfg & 0xF0) == transfer_size_code(n_fcu);
    return fields && mode && dma_cfg && (d.pre_stop & ~kItemPreStop) == 0;
}

void Uhs2Engine::run_chain_item(uint8_t type, uint32_t addr)
{
    Publish publish(this);
    DmaEngine& dma = chip_.dma();
    std::vector<DmaEngine::Segment> segs;
    uint64_t total = 0;
    chain_ = Chain::none;
    if (type == kAdma3UhsStreamData) {
        // A data item has no descriptor, just entries at addr. It continues the DCMD of an earlier
        // stream item, so that must be in its data stage with blocks left.
        if (!transaction_ || !data_ || blocks_left_ == 0 || !dma.read_entries(addr, &segs, &total)) {
            dma.chain_finished(irq::kDataError);
            return;
        }
        chain_ = Chain::stream;
        dma.feed(std::move(segs), !write_);
        return;
    }
    const uint8_t* raw = chip_.memory().host(addr, sizeof(Adma3UhsDesc));
    Adma3UhsDesc d;
    if (raw)
        std::copy(raw, raw + sizeof d, reinterpret_cast<uint8_t*>(&d));
    // The DMA entries follow the descriptor directly. For a length item their sum must equal its
    // byte count, otherwise data would be left over or missing at the end.
    if (!raw || !item_well_formed(type, d) || !dma.read_entries(addr + sizeof(Adma3UhsDesc), &segs, &total) ||
        (type == kAdma3UhsNormal && total != le32(d.byte_count))) {
        dma.chain_finished(irq::kDataError);
        return;
    }
    if (!(d.pre_stop & 0x02)) {
        start_chain_dcmd(d, std::move(segs));
        return;
    }
    // The card's open transfer ends first: the block drops it, CMD12 closes it on the card.
    reset_transaction();
    cards::Uhs2Bus* c = card();
    // Checked after the reset, which can itself cost an early revision its sync; the item then
    // fails here instead of sending CMD12.
    if (!c || !gated_on() || !(link_ == Link::active || link_ == Link::idle)) {
        dma.chain_finished(irq::kDataError);
        return;
    }
    cards::Uhs2Packet stop;
    stop.header[0] = uint8_t(d.header[0] & 0x0F); // SD-TRAN CCMD to the descriptor's node
    stop.header[1] = d.header[1];
    stop.arg[1] = 12;
    stop.payload_len = 4;
    c->host_settings(host_settings());
    const cards::Uhs2Response res = c->packet(stop, 0, block_len_);
    chip_.journal().add(chip_.scheduler().now(), Access::sd_command, 12, 0);
    const bool ok = res.status == PacketStatus::Ok && res.busy_time != cards::kForever;
    // Marks the stop command as in flight so that a reset cancels its event. data_ stays false,
    // which keeps pump() from moving blocks meanwhile.
    transaction_ = moving_ = true;
    // The event keeps the descriptor and segments, because the DMA is fed after the stop has
    // succeeded. A failed or endless stop is reported after the response timeout.
    event_ = chip_.scheduler().schedule_in(res.bus_time + (ok ? res.busy_time : kResponseTimeout),
                                           [this, ok, d, segs = std::move(segs)]() mutable {
                                               event_ = 0;
                                               transaction_ = moving_ = false;
                                               if (!ok) {
                                                   Publish publish(this);
                                                   chip_.dma().chain_finished(irq::kDataError);
                                                   return;
                                               }
                                               start_chain_dcmd(d, std::move(segs));
                                           });
}

// Loads the item into the transmit registers as software would and starts it. The length goes to
// DW1 and the stream length to kTlen; read_packet() picks between them by the same mode flag.
void Uhs2Engine::start_chain_dcmd(const Adma3UhsDesc& d, std::vector<DmaEngine::Segment> segs)
{
    Publish publish(this);
    RegisterFile& r = chip_.regs();
    r.poke(kHdr, d.header[0]);
    r.poke(kHdr + 1, d.header[1]);
    r.poke(kArg0, uint8_t((r.peek(kArg0) & 0x7F) | (d.arg0 & 0x80)));
    r.poke(kArg2, d.tmode);
    r.poke(kArg3, d.command);
    const uint32_t length = d.tmode & cards::kUhs2TmodeLength ? le16(d.block_count) : 0;
    for (unsigned i = 0; i < 4; i++) {
        r.poke(uint16_t(kPld + i), d.address[i]);
        r.poke(uint16_t(kPld + 4 + i), uint8_t(length >> (8 * i)));
        r.poke(uint16_t(kTlen + i), d.stream_len[i]);
    }
    start_packet();
    // Set after start_packet(), whose outcome arrives by event, so the transaction cannot end
    // before the chain state is in place. Feeding the DMA last lets it fill the ring for a write
    // while the response is pending.
    chain_ = d.tmode & cards::kUhs2TmodeLength ? Chain::length : Chain::stream;
    chain_dcmd_done_ = false;
    chip_.dma().feed(std::move(segs), !(d.arg0 & 0x80));
}

void Uhs2Engine::publish()
{
    // Indexed by link_, so the entries must keep the order of Link's enumerators.
    static constexpr uint8_t dlsm[] = {0, kDlsmWaitStbL, kDlsmNoSync | kClockReady, kDlsmWaitStbL | kClockReady,
                                       kDlsmActive | kClockReady, kDlsmIdle | kClockReady, kClockReady};
    RegisterFile& r = chip_.regs();
    const bool running = link_ == Link::active || link_ == Link::idle;
    // During a burst tail the link reads active even if link_ is idle, which tells software that
    // the burst has not ended.
    const uint8_t state = burst_tail_ && running ? uint8_t(kDlsmActive | kClockReady) : dlsm[unsigned(link_)];
    r.poke(kStatus3, uint8_t(state | (link_ == Link::dormant && dormant_failed_ ? kDormantFailed : 0)));
    r.poke(kStatus0, moving_ || training_ ? kStatus0Moving : kStatus0Idle);
}

bool Uhs2Engine::live(uint16_t addr, uint8_t stored, uint8_t* value) const
{
    // Computed on reading, since it depends on the ring and on the block in flight. With N_FCU 4,
    // a read paused after 3 blocks shows the waiting bit clear and after 4 set; a write shows its
    // bit once the ring is empty.
    if (addr == kRbctl) {
        // A read reports the buffer full only at a flow-control unit's end: a DCMD whose
        // data stopped inside an N_FCU group waits with the bit clear.
        const bool waiting = transaction_ && data_ && !moving_;
        *value = uint8_t((stored & ~(kRbReadWaiting | kRbWriteTaken)) | (waiting && !write_ && at_group_end() ? kRbReadWaiting : 0) |
                         (waiting && write_ && chip_.ring().empty() ? kRbWriteTaken : 0));
        return true;
    }
    return false;
}

} // namespace hwsim::kc
