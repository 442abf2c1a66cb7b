// The Memory Stick engine of the kc chips with a Memory Stick slot: one TPC per
// start of 0xFD43, its data through the page buffer (0xFA00..) or the ring
// buffer towards the DMA engine, multi-sector transfers of 512-byte pages or
// 2K units, and the result register 0xFD42. It drives the card through the
// chip-independent MsBus, only while the slot is gated on (power, Memory Stick
// output enable 0xFD55 bit 3, card clock enable 0xFD69 bit 3, CARD_SELECT 3).
//
// Rules where the hardware was not described (README.md, rules 33-36). Each
// follows what the Memory Stick bus lets an engine see:
// - 0xFD42 as written holds the transfer configuration (bit 7 wait for the
//   card's INT). As read it holds results only: bit 7 the last TPC ended on the
//   card's INT (the engine waited for it and the card raised it); bits 5 (CRC
//   error) and 4 (ready time-out) the last TPC's; bits 3:0 the INT the card
//   drives on DATA3..0 while the bus is idle (CMDNK 8, BREQ 4, ERR 2, CED 1),
//   live, on a parallel bus only: a serial bus carries INT as one signal on
//   its one data line, so they read 0 there.
// - With wait-INT the engine ends a TPC only once the card raised INT, or after
//   kReadyTimeout with bit 4; a TPC whose handshake never came sets bit 4, a
//   CRC error bit 5. Either sets 0xFD43 bit 5 beside the end bit 6 and fails a
//   running DMA; the batch that started the TPC goes on (the driver reads 0xFD42).
//   Between the units of a multi-sector transfer it goes on while the card
//   requests data (BREQ; on a serial bus, INT alone).
// - 0xFD40 bit 1 (set around a format-progress read, and with a legacy card's
//   4-bit interface): the wait for INT has no ready time-out. A card that raises
//   INT only at its next format step (300 ms and more away) ends the read then;
//   one that never raises it holds the engine until a stop.
// - A batch check entry on 0xFD42 keeps waiting after a TPC that did not wait
//   for INT until the card raised the INT it owes for that TPC (the lines can
//   still change until then), as it waits for a running TPC.
// - The bytes of a TPC land in the page buffer in bus order, byte i at offset
//   i, exactly as many as the byte count (odd counts too); a write TPC sends
//   page-buffer bytes 0..count-1.
// - The bus clock is the card clock halved; the lines follow 0xFD40: bits 4:3
//   = 3 with bit 7 eight lines, bits 4:3 = 2 four lines, else the serial line.
#pragma once

#include <cstdint>
#include <vector>

#include "engine.h"
#include "hwsim/cards/ms_bus.h"
#include "hwsim/sched.h"

namespace hwsim::kc {

class Chip;

namespace msreg {
constexpr uint16_t kCfg = 0xFD40, kTpc = 0xFD41, kTransCfg = 0xFD42, kTransfer = 0xFD43, kByteCnt = 0xFD45,
                   kSectorLo = 0xFD46, kSectorHi = 0xFD47, kStop = 0xFD54, kOutputEnable = 0xFD55,
                   kDataSource = 0xFD5B, kCardSelect = 0xFD5C, kClockEnable = 0xFD69, kPageBuffer = 0xFA00;
constexpr uint8_t kStart = 0x80, kEnd = 0x40, kError = 0x20;
constexpr uint8_t kWaitInt = 0x80, kIntSeen = 0x80, kCrc = 0x20, kReadyTimeout = 0x10;
constexpr uint8_t kCfg2k = 0x04, kCfgUntimedInt = 0x02;
constexpr uint8_t kOe = 0x08, kClock = 0x08, kSelect = 3;
constexpr size_t kPageBufferSize = 512;
} // namespace msreg

class MsEngine final : public CardEngine {
public:
    // A slot without a card, or gated off, leaves the TPC without a handshake this long.
    static constexpr Nanoseconds kNoResponseTime = 100000;
    // Longest wait for INT after a TPC with wait-INT.
    static constexpr Nanoseconds kReadyTimeout = 200000000;

    explicit MsEngine(Chip& chip) : chip_(chip) {}

    bool owns(uint16_t addr) const override;
    void register_written(uint16_t addr, uint8_t value) override;
    // A batch check keeps waiting while a TPC runs, and until the INT the card still owes
    // for the last one is on the lines.
    bool busy() const override { return busy_ || int_due_ != 0; }
    void bus_changed() override;
    void abort() override;

    // A new card (or none) sits in the slot: its bus starts unpowered.
    void reset_bus()
    {
        if (card())
            card()->set_power(false);
        powered_ = false;
        result_ = 0;
        int_seen_ = false;
    }
    // The DMA engine put bytes in the ring buffer (a write towards the card).
    void pump();
    // 0xFD42 as the host reads it (rule above).
    uint8_t trans_cfg() const;
    bool gated_on() const;

private:
    Chip& chip_;
    bool busy_ = false;
    bool powered_ = false;
    uint8_t mode_ = 0;
    uint8_t tpc_ = 0;
    bool wait_int_ = false;  // this TPC ends on the card's INT
    bool untimed_ = false;   // ... however long the card takes (0xFD40 bit 1)
    uint8_t result_ = 0;     // 0xFD42 bits 5:4 of the last TPC
    bool int_seen_ = false;  // 0xFD42 bit 7: the last TPC ended on INT
    unsigned units_ = 0; // multi-sector: units (pages or 2K) left
    size_t unit_ = 0;
    bool waiting_for_ring_ = false;
    std::vector<uint8_t> buf_;
    // The card's answer for the TPC in flight (its event captures only the engine).
    cards::MsResult tpc_result_;
    Scheduler::EventId event_ = 0;
    Scheduler::EventId int_due_ = 0; // the card raises the INT of a TPC that did not wait for it

    cards::MsBus* card() const;
    void start(uint8_t value);
    void run_tpc();
    void after_tpc(const cards::MsResult& r);
    void int_raised();
    // The TPC ends before the card's INT, due `int_time` from now.
    void int_owed(Nanoseconds int_time);
    void after_int();
    bool parallel() const;
    // The card's INT as the idle bus shows it, in the parallel form of 0xFD42 bits 3:0.
    uint8_t bus_int() const;
    // Ends the transfer with the result bits of 0xFD42 (CRC, ready time-out); `failed` sets
    // 0xFD43's error bit and fails a running DMA.
    void finish(uint8_t result, bool failed);
    bool from_ring() const;
    bool multi() const;
    void schedule(Nanoseconds delay, void (MsEngine::*step)());
};

} // namespace hwsim::kc
