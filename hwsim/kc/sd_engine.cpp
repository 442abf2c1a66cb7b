#include "sd_engine.h"

#include <algorithm>

#include "chip.h"
#include "uhs2_engine.h"
#include "dma_engine.h"
#include "layouts.h"

namespace hwsim::kc {

using cards::CommandStatus;
using cards::DataStatus;

namespace {

constexpr uint8_t kModeMask = 0x0F;
constexpr uint8_t kModeReadSrc = 0x0C, kModeReadDma = 0x0E, kModeWrite = 0x0A,
                  kModeWriteData = 0x01, kModeReadData = 0x05, kModeTuning = 0x0F;

bool is_read(uint8_t m) { return m == kModeReadSrc || m == kModeReadDma || m == kModeReadData || m == kModeTuning; }
bool is_write(uint8_t m) { return m == kModeWrite || m == kModeWriteData; }

// SD_CFG1 bits 1:0: bus width code.
unsigned width_of(uint8_t cfg1) { return (cfg1 & 3) == 2 ? 8 : (cfg1 & 3) == 1 ? 4 : 1; }

// SD_CFG1 bits 3:2 select SDR (0x08) or DDR (0x04) data timing, anything else the
// legacy timing (default or high speed); bit 4 keeps the asynchronous FIFO out of reset
// and does not change the timing.
enum class HostTiming : uint8_t { legacy, sdr, ddr };
HostTiming host_timing_of(uint8_t cfg1)
{
    const uint8_t t = cfg1 & 0x0C;
    return t == 0x08 ? HostTiming::sdr : t == 0x04 ? HostTiming::ddr : HostTiming::legacy;
}

// The SD bus clock from the card clock: the engine halves it in the legacy and DDR
// timings and passes it through in SDR; SD_CFG1 bits 7:6 add the identification divider
// (0x40 /64, 0x80 /128, 0xC0 /256).
uint32_t bus_clock_of(uint8_t cfg1, uint32_t card_hz)
{
    const uint32_t hz = host_timing_of(cfg1) == HostTiming::sdr ? card_hz : card_hz / 2;
    return (cfg1 >> 6) ? hz >> (5 + (cfg1 >> 6)) : hz;
}

// The bus mode within the host timing, by the bus clock.
cards::Timing timing_of(uint8_t cfg1, uint32_t hz)
{
    switch (host_timing_of(cfg1)) {
    case HostTiming::ddr:
        return hz > 50000000 ? cards::Timing::Ddr200 : cards::Timing::Ddr50;
    case HostTiming::sdr:
        if (hz > 100000000)
            return cards::Timing::Sdr104;
        if (hz > 50000000)
            return cards::Timing::Sdr50;
        return hz > 25000000 ? cards::Timing::Sdr25 : cards::Timing::Sdr12;
    case HostTiming::legacy:
        break;
    }
    return hz > 25000000 ? cards::Timing::HighSpeed : cards::Timing::DefaultSpeed;
}

} // namespace

bool SdEngine::owns(uint16_t addr) const { return addr == sdreg::kTransfer || addr == sdreg::kStop; }

void SdEngine::register_written(uint16_t addr, uint8_t value)
{
    if (addr == sdreg::kTransfer && (value & sdreg::kStart)) {
        poll_ = 0;
        start(chip_.regs().peek(sdreg::kTransfer));
    }
    else if (addr == sdreg::kStop && (value & 0x44) == 0x44) {
        abort();
        chip_.regs().poke(sdreg::kStat1, 0);
        chip_.regs().poke(sdreg::kStat2, 0);
    }
}

void SdEngine::reset_bus() { powered_ = false; }

void SdEngine::bus_changed()
{
    sync_bus();
}

void SdEngine::sync_bus()
{
    cards::SdBus* card = chip_.sd_card();
    if (!card)
        return;
    RegisterFile& r = chip_.regs();
    const bool power = chip_.sd_slot_powered();
    if (power != powered_) {
        powered_ = power;
        card->set_power(power, cards::Voltage::V3_3);
    }
    if (!power)
        return;
    const uint8_t cfg1 = r.peek(sdreg::kCfg1);
    // The bus clock runs while the SD card clock is enabled and SD_BUS_STAT bit 6 does not
    // force it to stop.
    const bool clock_on = (r.peek(0xFD69) & 0x04) && !(r.peek(sdreg::kBusStat) & 0x40);
    const uint32_t hz = clock_on ? bus_clock_of(cfg1, chip_.card_clock_hz()) : 0;
    const cards::Voltage sig = chip_.sd_pads_1v8() ? cards::Voltage::V1_8 : cards::Voltage::V3_3;
    const cards::BusConditions& c = card->conditions();
    if (c.clock_hz != hz)
        card->set_clock(hz);
    if (c.width != width_of(cfg1))
        card->set_bus_width(width_of(cfg1));
    if (c.signalling != sig)
        card->set_signalling(sig);
    if (c.timing != timing_of(cfg1, hz))
        card->set_timing(timing_of(cfg1, hz));
    if (c.drive_phase != (r.peek(0xFC2A) & 0x1Fu))
        card->set_drive_phase(r.peek(0xFC2A) & 0x1F);
    if (c.sample_phase != (r.peek(0xFC2B) & 0x1Fu))
        card->set_sample_phase(r.peek(0xFC2B) & 0x1F);
}

void SdEngine::schedule(Nanoseconds delay, void (SdEngine::*step)())
{
    event_ = chip_.scheduler().schedule_in(delay, [this, step] {
        event_ = 0;
        (this->*step)();
    });
}

void SdEngine::abort()
{
    chip_.scheduler().cancel(event_);
    event_ = 0;
    if (busy_) {
        busy_ = false;
        RegisterFile& r = chip_.regs();
        r.poke(sdreg::kTransfer, uint8_t((r.peek(sdreg::kTransfer) & ~sdreg::kStart) | sdreg::kEnd));
        r.set_bits(sdreg::kDataState, 0x80, true);
    }
    on_end_ = nullptr;
    waiting_for_ring_ = false;
}

void SdEngine::start(uint8_t value)
{
    abort();
    RegisterFile& r = chip_.regs();
    mode_ = value & kModeMask;
    busy_ = true;
    cmd_ok_ = false;
    response_crc_ = false;
    r.poke(sdreg::kTransfer, uint8_t(value & ~(sdreg::kEnd | sdreg::kCmdDone)));
    r.poke(sdreg::kStat1, 0);
    r.poke(sdreg::kStat2, 0);
    r.set_bits(sdreg::kDataState, 0x80, false);
    block_size_ = r.peek(sdreg::kByteCnt) | r.peek(sdreg::kByteCnt + 1) << 8;
    blocks_ = r.peek(sdreg::kBlockCnt) | r.peek(sdreg::kBlockCnt + 1) << 8;
    block_ = 0;
    sync_bus();
    if (mode_ & 0x08)
        command_phase();
    else {
        cmd_ok_ = true;
        data_phase();
    }
}

void SdEngine::command_phase()
{
    RegisterFile& r = chip_.regs();
    cards::SdBus* card = chip_.sd_card();
    const uint8_t index = r.peek(sdreg::kCmd0) & 0x3F;
    const uint32_t arg = uint32_t(r.peek(0xFDAA)) << 24 | r.peek(0xFDAB) << 16 | r.peek(0xFDAC) << 8 | r.peek(0xFDAD);
    const uint8_t cfg2 = r.peek(sdreg::kCfg2);
    const unsigned rsp = cfg2 & 3; // 0 none, 1 48-bit, 2 136-bit
    chip_.journal().add(chip_.scheduler().now(), Access::sd_command, index, arg);
    if (!card || !card->present() || !chip_.sd_gated_on()) {
        r.poke(sdreg::kStat2, 0x01);
        event_ = chip_.scheduler().schedule_in(kNoResponseTime, [this] {
            event_ = 0;
            finish(false);
        });
        return;
    }
    const cards::CommandResult res = card->command(index, arg);
    Nanoseconds t = res.bus_time;
    if (rsp == 1 && res.status == CommandStatus::Ok && poll_again(res)) {
        schedule(t + kPollGap, &SdEngine::command_phase);
        return;
    }
    if (rsp != 0 && res.status == CommandStatus::Timeout) {
        r.poke(sdreg::kStat2, 0x01);
        event_ = chip_.scheduler().schedule_in(t ? t : kNoResponseTime, [this] {
            event_ = 0;
            finish(false);
        });
        return;
    }
    if (rsp != 0 && res.status == CommandStatus::CrcError)
        r.set_bits(sdreg::kStat1, 0x80, true);
    if (rsp == 2) {
        for (unsigned i = 0; i < 16; i++)
            r.poke(uint16_t(sdreg::kPingPong + i), res.bytes[i]);
        r.poke(sdreg::kCmd5, res.bytes[16]);
    } else if (rsp == 1) {
        for (unsigned i = 0; i < 6; i++)
            r.poke(uint16_t(sdreg::kCmd0 + i), res.bytes[i]);
    }
    cmd_ok_ = true;
    const bool wait_busy = (cfg2 & 0x08) && res.busy_time;
    if (wait_busy) {
        if (res.busy_time == cards::kForever)
            return; // DAT0 never released: the transfer never ends
        t += res.busy_time;
    }
    // A response with a CRC error still opened the card's data phase: the card sends or
    // takes its blocks all the same, and the transfer ends failed once they have moved.
    response_crc_ = rsp != 0 && res.status == CommandStatus::CrcError;
    event_ = chip_.scheduler().schedule_in(t, [this] {
        event_ = 0;
        if (is_read(mode_) || is_write(mode_))
            data_phase();
        else
            finish(true);
    });
}

// A repeating status descriptor sends its command again while the answer does
// not show what it waits for: READY_FOR_DATA (status bit 8), or any ready task.
bool SdEngine::poll_again(const cards::CommandResult& res) const
{
    if ((poll_ & kAdma3PollMask) != kAdma3PollReady && (poll_ & kAdma3PollMask) != kAdma3PollTask)
        return false;
    const uint32_t status = res.word();
    return (poll_ & kAdma3PollMask) == kAdma3PollTask ? status == 0 : !(status & 0x100);
}

bool SdEngine::from_ring() const
{
    if (mode_ == kModeReadDma)
        return true;
    if (mode_ == kModeTuning)
        return false;
    return !(chip_.regs().peek(sdreg::kDataSource) & 0x01);
}

void SdEngine::data_phase()
{
    if (!chip_.sd_card() || !chip_.sd_gated_on()) {
        chip_.regs().set_bits(sdreg::kStat2, 0x01, true);
        finish(false);
        return;
    }
    block_buf_.assign(block_size_, 0);
    if (is_read(mode_))
        next_read_block();
    else if (is_write(mode_))
        next_write_block();
    else
        finish(true);
}

void SdEngine::next_read_block()
{
    if (block_ >= blocks_) {
        finish(true);
        return;
    }
    block_result_ = chip_.sd_card()->read_block(block_buf_.data(), block_size_);
    event_ = chip_.scheduler().schedule_in(block_result_.bus_time, [this] {
        event_ = 0;
        if (block_result_.status != DataStatus::Ok) {
            chip_.regs().set_bits(sdreg::kStat1, 0x40, true);
            finish(false);
            return;
        }
        if (from_ring()) {
            chip_.ring().insert(chip_.ring().end(), block_buf_.begin(), block_buf_.end());
            chip_.dma().pump();
        } else {
            const size_t off = size_t(block_) * block_size_;
            for (size_t i = 0; i < block_size_ && off + i < sdreg::kPingPongSize; i++)
                chip_.regs().poke(uint16_t(sdreg::kPingPong + off + i), block_buf_[i]);
        }
        block_++;
        next_read_block();
    });
}

void SdEngine::pump()
{
    if (waiting_for_ring_ && chip_.ring().size() >= block_size_) {
        waiting_for_ring_ = false;
        next_write_block();
    }
}

void SdEngine::next_write_block()
{
    if (block_ >= blocks_) {
        finish(true);
        return;
    }
    if (from_ring()) {
        std::deque<uint8_t>& ring = chip_.ring();
        if (ring.size() < block_size_) {
            waiting_for_ring_ = true;
            return;
        }
        std::copy(ring.begin(), ring.begin() + block_size_, block_buf_.begin());
        ring.erase(ring.begin(), ring.begin() + block_size_);
    } else {
        const size_t off = size_t(block_) * block_size_;
        for (size_t i = 0; i < block_size_; i++)
            block_buf_[i] = off + i < sdreg::kPingPongSize ? chip_.regs().peek(uint16_t(sdreg::kPingPong + off + i)) : 0;
    }
    block_result_ = chip_.sd_card()->write_block(block_buf_.data(), block_size_);
    if (block_result_.busy_time == cards::kForever)
        return; // programming never ends
    event_ = chip_.scheduler().schedule_in(block_result_.bus_time + block_result_.busy_time, [this] {
        event_ = 0;
        if (block_result_.status != DataStatus::Ok) {
            chip_.regs().set_bits(sdreg::kStat1, 0x40, true);
            finish(false);
            return;
        }
        block_++;
        if (from_ring())
            chip_.dma().pump(); // the DMA engine ends once the ring is empty
        next_write_block();
    });
}

void SdEngine::finish(bool data_ok)
{
    RegisterFile& r = chip_.regs();
    const uint8_t t = r.peek(sdreg::kTransfer);
    r.poke(sdreg::kTransfer, uint8_t((t & 0x1F) | sdreg::kEnd | (cmd_ok_ ? sdreg::kCmdDone : 0)));
    r.set_bits(sdreg::kDataState, 0x80, true);
    busy_ = false;
    waiting_for_ring_ = false;
    const bool ok = data_ok && cmd_ok_ && !(response_crc_ && (is_read(mode_) || is_write(mode_)));
    // A failed card transfer fails the batch that runs, and on the ring-buffer path the
    // DMA with it.
    if (!ok && (is_read(mode_) || is_write(mode_)) && from_ring())
        chip_.dma().fail();
    if (on_end_) {
        auto cb = std::move(on_end_);
        on_end_ = nullptr;
        cb(ok);
    } else if (!ok) {
        chip_.card_transfer_failed();
    }
    chip_.engines_progressed();
}

// ---------------------------------------------------------------- ADMA3

void SdEngine::run_adma3(uint32_t headers, bool)
{
    chain_headers_ = headers;
    chain_item_ = 0;
    chain_step();
}

// The scatter/gather entries (layout A whatever the chip) that follow a command
// descriptor at `desc_addr`. False for a chain that is malformed here: an entry
// outside memory, without the valid bit or past the descriptor area's 384, or
// entries that do not carry exactly the descriptor's byte count, or a data
// descriptor whose byte count is not its blocks.
bool SdEngine::chain_segments(uint32_t desc_addr, const Adma3CmdDesc& desc, std::vector<DmaEngine::Segment>* segs)
{
    uint64_t total = 0;
    if (desc.sg_attr && !chip_.dma().read_entries(desc_addr + sizeof(Adma3CmdDesc), segs, &total))
        return false;
    const uint8_t mode = desc.transfer & kModeMask;
    const uint32_t byte_count = le32(desc.byte_count);
    const uint32_t blocks = uint32_t(le16(desc.block_size)) * le16(desc.block_count);
    return total == byte_count && (!(is_read(mode) || is_write(mode)) || byte_count == blocks);
}

void SdEngine::chain_step()
{
    PhysicalMemory& mem = chip_.memory();
    // The chain ends at a header of type 11, or fails when it runs out of the header room.
    if (chain_item_ >= kAdma3TaskOffset / sizeof(Adma3Header)) {
        chip_.dma().chain_finished(irq::kDataError);
        return;
    }
    const uint8_t* h = mem.host(chain_headers_ + 8 * chain_item_, 8);
    const uint8_t type = h ? h[0] : 0;
    if (h && chip_.uhs2() && (type == kAdma3UhsNormal || type == kAdma3UhsStream || type == kAdma3UhsStreamData)) {
        chip_.uhs2()->run_chain_item(type, le32(h + 4));
        return;
    }
    const uint8_t* d = h ? mem.host(le32(h + 4), sizeof(Adma3CmdDesc)) : nullptr;
    if (!d || (type != kAdma3More && type != kAdma3Last)) {
        chip_.dma().chain_finished(irq::kDataError);
        return;
    }
    Adma3CmdDesc desc;
    std::copy(d, d + sizeof desc, reinterpret_cast<uint8_t*>(&desc));
    std::vector<DmaEngine::Segment> segs;
    if (!chain_segments(le32(h + 4), desc, &segs)) {
        chip_.dma().chain_finished(irq::kDataError);
        return;
    }
    RegisterFile& r = chip_.regs();
    r.poke(sdreg::kCmd0, desc.cmd);
    for (unsigned i = 0; i < 4; i++)
        r.poke(uint16_t(sdreg::kCmd0 + 1 + i), desc.arg[i]);
    r.poke(sdreg::kCfg2, desc.cfg2);
    const uint16_t bs = le16(desc.block_size);
    r.poke(sdreg::kByteCnt, uint8_t(bs));
    r.poke(sdreg::kByteCnt + 1, uint8_t(bs >> 8));
    r.poke(sdreg::kBlockCnt, desc.block_count[0]);
    r.poke(sdreg::kBlockCnt + 1, desc.block_count[1]);
    // Byte 21: bus width in bits 3:2 (8, 4 or 0 for one line); a command
    // without data (bit 0 set: 0x01, 0x81..0x89) leaves the width alone.
    const uint8_t mode = desc.transfer & kModeMask;
    if (is_read(mode) || is_write(mode)) {
        const uint8_t wcode = (desc.bus_width & 0x0C) == 0x08 ? 2 : (desc.bus_width & 0x0C) == 0x04 ? 1 : 0;
        r.poke(sdreg::kCfg1, uint8_t((r.peek(sdreg::kCfg1) & ~3) | wcode));
    }
    r.poke(sdreg::kDataSource, uint8_t(r.peek(sdreg::kDataSource) & ~1));

    const bool last = type == kAdma3Last;
    const bool auto_stop = (desc.flags & kAdma3AutoStop) && (is_read(mode) || is_write(mode));
    on_end_ = [this, last, auto_stop](bool ok) {
        if (!ok) {
            chip_.dma().chain_finished(irq::kDataError);
            return;
        }
        auto next = [this, last] {
            chain_item_++;
            if (last)
                chip_.dma().chain_finished(0);
            else
                chain_step();
        };
        if (auto_stop)
            auto_cmd12(next);
        else
            next();
    };
    const uint8_t transfer = uint8_t(desc.transfer | sdreg::kStart);
    auto end = std::move(on_end_);
    poll_ = desc.flags;
    start(transfer); // clears on_end_ through abort()
    on_end_ = std::move(end);
    if (!segs.empty())
        chip_.dma().feed(std::move(segs), is_read(transfer & kModeMask));
}

// The CMD12 a descriptor with kAdma3AutoStop sends after its data; `then` runs once
// the card answered and released DAT0, a failed answer fails the chain.
void SdEngine::auto_cmd12(std::function<void()> then)
{
    cards::SdBus* card = chip_.sd_card();
    if (!card || !chip_.sd_gated_on()) {
        chip_.dma().chain_finished(irq::kDataError);
        return;
    }
    const cards::CommandResult res = card->command(12, 0);
    chip_.journal().add(chip_.scheduler().now(), Access::sd_command, 12, 0);
    if (res.status != CommandStatus::Ok || res.busy_time == cards::kForever) {
        event_ = chip_.scheduler().schedule_in(res.bus_time, [this] {
            event_ = 0;
            chip_.dma().chain_finished(irq::kDataError);
        });
        return;
    }
    event_ = chip_.scheduler().schedule_in(res.bus_time + res.busy_time, [this, then] {
        event_ = 0;
        then();
    });
}

void SdEngine::hardware_cmd13()
{
    RegisterFile& r = chip_.regs();
    cards::SdBus* card = chip_.sd_card();
    const uint32_t rca = uint32_t(r.peek(sdreg::kRcaHigh)) << 24 | uint32_t(r.peek(sdreg::kRcaLow)) << 16;
    if (!card || !chip_.sd_gated_on()) {
        r.set_bits(sdreg::kCqStatus, 0x80, true);
        chip_.raise(irq::kBatchFail);
        return;
    }
    const cards::CommandResult res = card->command(13, rca | 0x8000);
    chip_.journal().add(chip_.scheduler().now(), Access::sd_command, 13, rca | 0x8000);
    chip_.scheduler().schedule_in(res.bus_time, [this, res] {
        RegisterFile& rr = chip_.regs();
        if (res.status != CommandStatus::Ok) {
            rr.set_bits(sdreg::kCqStatus, 0x80, true);
            chip_.raise(irq::kBatchFail);
            return;
        }
        for (unsigned i = 0; i < 4; i++)
            rr.poke(uint16_t(0xFDAA + i), res.bytes[1 + i]);
        chip_.raise(irq::kDone);
    });
}

} // namespace hwsim::kc
