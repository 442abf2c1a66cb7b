// The UHS-II block of the kc41 family (0xEC00-0xEC5A, with the host's copy of its
// UHS-II configuration registers at 0xE000): the data link state machine shown in
// SD40_STATUS3, one packet at a time started by SD40_TRAN, the data phase of a DCMD
// through the ring buffer, the dormant state and the error registers. It drives the
// card's Uhs2Bus; a card without one never answers.
//
// Rules the model adopts (README.md):
// - The link runs while the block is gated on (slot powered, CARD_CLK_EN mask 0x14 =
//   0x10, CARD_SELECT = 5) and SD40_CTRL bit 0 is set. Writing SD40_CTRL with bits 2
//   and 0 set and bits 1 and 7 clear starts it: SD40_STATUS3 shows the clock ready
//   (bit 2) once a card with UHS-II lanes answers STB.L, bits 7:3 = 0x01 while the
//   block waits for STB.L (a card without lanes), 0x02 when the card never
//   synchronises, 0x04 once the link is active after a start and 0x05 (idle) after a
//   wake. In the dormant state bits 7:3 read 0; bit 1 is set when the host stopped the
//   lanes without a GO_DORMANT_STATE the card accepted.
// - SD40_CTRL bit 7 resets the transaction engine (the transaction in progress and the
//   error registers); it echoes once and clears, and the link stays. SD40_CTRL bit 1 set stops the
//   lanes (dormant), bits 1:0 = 1 wake them.
// - A transaction that ends in error (time-out, NAK, CRC or frame error) sets SD40_TRAN
//   bits 6 and 4 and its cause bits, and fails the batch that is running, as a legacy
//   card error does.
// - SD40_STATUS3 and SD40_STATUS0 hold the state as it changes, so batch check entries
//   see it as the port does.
// - A DCMD reads ahead only what the DMA asks for: the card is granted a block when the
//   DMA still wants more than the ring holds. RBCTL (0xFE34) bit 1 reads 1 while a read
//   DCMD waits for the host, bit 0 while a write DCMD has taken everything the ring
//   held; SD40_STATUS0 bits 7:4 read 6 while no packet is on the lanes.
// - kc51's ADMA3 chain items (layouts.h) run here. A descriptor (type 27 or 19) loads
//   the packet registers as the register path would (header, ARG0, TMODE, index, DW0,
//   DW1 = its block count in length mode, TLEN = its stream length) and starts the DCMD;
//   its entries then feed the DMA. With pre-stop bit 1 the block first ends the card's
//   open transfer (the transaction reset, then CMD12 over SD-TRAN with its busy waited;
//   a failed CMD12 fails the chain). A length-mode item ends when its DCMD ended and its
//   entries moved; a stream item (19, and 0x33 which carries only entries for the open
//   stream) ends once its entries moved, the DCMD staying open. A malformed item fails
//   the chain with BIPR bit 24 before anything reaches the card: a descriptor any of
//   whose fields disagrees with its type or the host (`item_well_formed`, README.md rule
//   37: block length, header, control byte, direction, TMODE's length bit, stream length
//   and flag, byte count, valid bit, the transfer-size code of the host's N_FCU), a
//   length item whose entries carry other than its byte count, or a 0x33 item with no
//   stream open.
// - The block runs the lanes with the host's settings image (0xE020 on) and hands it to
//   the card before every packet and wake-up; SD-TRAN packets go out only once its Config
//   Completion bit (0xE027 bit 7) is set. The link starts and wakes only on a PHY set up
//   for the range (Chip::uhs2_phy_trains, README.md rule 36).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dma_engine.h"
#include "engine.h"
#include "layouts.h"
#include "register_file.h"
#include "hwsim/cards/uhs2_bus.h"
#include "hwsim/sched.h"

namespace hwsim::kc {

class Chip;

namespace uhs2reg {
constexpr uint16_t kHdr = 0xEC00, kArg0 = 0xEC02, kArg1 = 0xEC03, kArg2 = 0xEC04, kArg3 = 0xEC05, kPld = 0xEC07,
                   kRxHdr = 0xEC17, kRxArg0 = 0xEC19, kRxArg1 = 0xEC1A, kRxPld = 0xEC1B, kTran = 0xEC2B,
                   kCtrl = 0xEC2C, kStatus0 = 0xEC2D, kStatus1 = 0xEC2E, kStatus3 = 0xEC30, kTmout0 = 0xEC48,
                   kTmout1 = 0xEC49, kBusyCtl = 0xEC4B, kTlen = 0xEC4C, kErrSt = 0xEC51, kStReg2 = 0xE602,
                   kBlockLenLo = 0xE032, kBlockLenHi = 0xE033, kRbctl = 0xFE34;
constexpr uint8_t kTranStart = 0x80, kTranEnd = 0x40, kTranError = 0x10;
} // namespace uhs2reg

class Uhs2Engine final : public CardEngine {
public:
    // The card's answer window after a packet.
    static constexpr Nanoseconds kResponseTimeout = 100'000;
    // Early revisions: how long the link takes to end a read burst after its last block
    // reached the ring buffer.
    static constexpr Nanoseconds kBurstTail = 2'500'000;

    explicit Uhs2Engine(Chip& chip) : chip_(chip) {}

    bool owns(uint16_t addr) const override;
    void register_written(uint16_t addr, uint8_t value) override;
    bool busy() const override { return transaction_ || training_; }
    void bus_changed() override;
    void abort() override;
    // The DMA engine moved bytes through the ring, or started wanting them.
    void pump();
    // ADMA3: the UHS-II chain item of `type` at `addr` (layouts.h).
    void run_chain_item(uint8_t type, uint32_t addr);
    // ADMA3: the DMA moved every entry it was fed.
    void chain_data_moved();
    void chain_aborted() { chain_ = Chain::none; }
    // The PHY's clock (and with it its calibration) runs: the link has been started.
    bool clock_ready() const { return link_ != Link::off && link_ != Link::waiting_stbl; }
    // Registers whose value the block computes; false for the others.
    bool live(uint16_t addr, uint8_t stored, uint8_t* value) const;
    // How the block's registers behave, and the host capabilities it starts with.
    static std::span<const RegBehaviour> registers();

private:
    class Publish;
    enum class Link : uint8_t { off, waiting_stbl, no_sync, training, active, idle, dormant };
    enum class Chain : uint8_t { none, length, stream };

    Chip& chip_;
    Link link_ = Link::off;
    bool dormant_failed_ = false;
    bool training_ = false;
    bool transaction_ = false; // a packet or the data phase of a DCMD
    bool moving_ = false;      // a packet or block is on the lanes
    bool data_ = false;
    bool write_ = false;
    uint32_t blocks_left_ = 0;
    uint32_t block_len_ = 512;
    std::vector<uint8_t> block_;
    // The card's answer for the block in flight (its event captures only the engine).
    cards::DataResult block_result_;
    Scheduler::EventId event_ = 0;
    Chain chain_ = Chain::none;
    bool chain_dcmd_done_ = false; // the length item's DCMD ended
    uint32_t blocks_moved_ = 0;       // blocks of the current DCMD
    bool block_landed_ = false;       // a read block reached the ring since the DCMD last waited
    bool burst_tail_ = false;         // early revisions: the link still ends the last read burst
    Scheduler::EventId tail_event_ = 0;

    cards::Uhs2Bus* card() const;
    // The host's settings image as the lanes run with it.
    cards::Uhs2HostSettings host_settings() const;
    // The DCMD block length in the host's image (0xE032 bits 7:4, 0xE033; 0: 512).
    uint32_t host_block_len() const;
    bool gated_on() const;
    void control_written(uint8_t ctrl);
    void start_link();
    void stop_link();
    void start_packet();
    cards::Uhs2Packet read_packet(uint32_t* blocks) const;
    void response_arrived(const cards::Uhs2Response& r, bool dcmd);
    void next_block();
    void end_transaction(bool ok);
    // The DCMD's blocks so far end a flow-control unit (N_FCU blocks).
    bool at_group_end() const;
    // kc41 up to IC 4 and kc42 up to IC 3 (README.md rule 32).
    bool early_revision() const;
    // The read DCMD waits on the host at a unit's end: on the early revisions the link ends
    // the last burst only after kBurstTail.
    void start_burst_tail();
    void end_burst_tail();
    void fail(uint16_t reg, uint8_t bits);
    void chain_failed();
    void chain_done();
    // kc51's transfer-size code of an N_FCU (DMA configuration bits 7:4).
    static uint8_t transfer_size_code(unsigned n_fcu);
    // Every field of a 32-byte item as its type (27 length, 19 stream) wants it.
    bool item_well_formed(uint8_t type, const Adma3UhsDesc& d) const;
    // Loads the packet registers from a descriptor and starts its DCMD with `segs` fed.
    void start_chain_dcmd(const Adma3UhsDesc& d, std::vector<DmaEngine::Segment> segs);
    void reset_transaction();
    // SD40_STATUS3 and SD40_STATUS0 from the link and transaction state.
    void publish();
};

} // namespace hwsim::kc
