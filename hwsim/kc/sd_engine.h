// The legacy SD engine: SD_CFG1..3, status and bus-state registers, command and
// response bytes, byte and block counts, SD_TRANSFER with every transfer mode
// the SD code uses, the ping-pong buffer and the ring buffer towards the DMA
// engine. It drives the card through the chip-independent SdBus, and only while
// the slot is gated on (power, output enable, card clock, card select).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "dma_engine.h"
#include "engine.h"
#include "hwsim/cards/sd_bus.h"
#include "hwsim/sched.h"
#include "layouts.h"

namespace hwsim::kc {

class Chip;

namespace sdreg {
constexpr uint16_t kCfg1 = 0xFDA0, kCfg2 = 0xFDA1, kCfg3 = 0xFDA2, kStat1 = 0xFDA3, kStat2 = 0xFDA4,
                   kBusStat = 0xFDA5, kCmd0 = 0xFDA9, kCmd5 = 0xFDAE, kByteCnt = 0xFDAF, kBlockCnt = 0xFDB1,
                   kTransfer = 0xFDB3, kDataState = 0xFDB6, kStop = 0xFD54, kDataSource = 0xFD5B,
                   kPingPong = 0xFA00, kRcaLow = 0xFEC9, kRcaHigh = 0xFECA, kCqStatus = 0xFEC3;
constexpr uint8_t kStart = 0x80, kEnd = 0x40, kCmdDone = 0x20;
constexpr size_t kPingPongSize = 512;
} // namespace sdreg

class SdEngine final : public CardEngine {
public:
    // Time a missing card takes to not answer (the response window).
    static constexpr Nanoseconds kNoResponseTime = 100000;
    // Pause between two CMD13 of a repeating ADMA3 status descriptor.
    static constexpr Nanoseconds kPollGap = 10000;

    explicit SdEngine(Chip& chip) : chip_(chip) {}

    bool owns(uint16_t addr) const override;
    void register_written(uint16_t addr, uint8_t value) override;
    bool busy() const override { return busy_; }
    void bus_changed() override;
    void abort() override;

    // A new card (or none) sits in the slot: its bus starts unpowered.
    void reset_bus();
    // The card engine may take bytes the DMA engine put in the ring buffer.
    void pump();
    // ADMA3: runs the chain whose header items start at `headers`.
    void run_adma3(uint32_t headers, bool from_card);
    // Host register 0x24 bit 17: one CMD13 with the RCA of 0xFEC9/0xFECA.
    void hardware_cmd13();

private:
    enum class Phase : uint8_t { idle, command, data, busy_wait };
    Chip& chip_;
    bool busy_ = false;
    uint8_t mode_ = 0;
    bool cmd_ok_ = false;
    bool response_crc_ = false; // the response of the running data command had a CRC error
    unsigned block_ = 0;
    unsigned blocks_ = 0;
    unsigned block_size_ = 0;
    bool waiting_for_ring_ = false;
    Scheduler::EventId event_ = 0;
    std::function<void(bool ok)> on_end_;
    std::vector<uint8_t> block_buf_;
    // The card's answer for the block in flight, kept here so that the block's event
    // captures only the engine (no allocation per block).
    cards::DataResult block_result_;

    // Bus settings last told to the card.
    bool powered_ = false;

    // ADMA3 descriptor byte 20 of the running command: repeat it until the
    // card reports ready for data (0x30) or a ready task (0x38).
    uint8_t poll_ = 0;

    // ADMA3 chain state.
    uint32_t chain_headers_ = 0;
    unsigned chain_item_ = 0;

    void start(uint8_t value);
    void command_phase();
    bool poll_again(const cards::CommandResult& res) const;
    void data_phase();
    void next_read_block();
    void next_write_block();
    void finish(bool data_ok);
    void sync_bus();
    bool from_ring() const;
    void schedule(Nanoseconds delay, void (SdEngine::*step)());
    void chain_step();
    void auto_cmd12(std::function<void()> then);
    bool chain_segments(uint32_t desc_addr, const Adma3CmdDesc& desc, std::vector<DmaEngine::Segment>* segs);
};

} // namespace hwsim::kc
