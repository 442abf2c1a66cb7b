// The UHS-II side of an SD card: its lanes, configuration registers, the native
// commands (DEVICE_INIT, ENUMERATE, GO_DORMANT_STATE, TRANS_ABORT) and SD-TRAN, which
// carries SD commands into the same card the legacy bus reaches (SdCard). The link
// state machine:
//
//   down --link_start--> up (node id 0) --DEVICE_INIT (CF)--> initialised
//     --ENUMERATE--> node 1 --settings, Config Completion--> configured
//   up --GO_DORMANT_STATE, enter_dormant--> dormant --wake--> up
//
// Rules the model adopts where the host's view leaves them open (README.md):
// - Before ENUMERATE the card answers packets to DID 0; after it only to its node
//   id 1. A packet to another DID gets no answer (time-out).
// - SD-TRAN packets are answered only after Config Completion; before, the card NAKs.
//   An SD command the card does not answer on the legacy bus (illegal in its state,
//   wrong address) is NAKed too.
// - A speed range written into the PHY settings takes effect at the next wake from
//   the dormant state; N_FCU, the data gap, the power-control mode and the PHY
//   settings' N_LSS and N_EIDL at Config Completion. A card accepts the ranges its
//   PHY capabilities offer (revision 2, bit 4: C and D too); C and D run full duplex
//   only, so a two-lane half-duplex DCMD there is NAKed. Config Completion with a data
//   gap below the card's DATA_GAP capability is NAKed and leaves the card unconfigured.
// - Both ends must run the lanes with the same settings (the host hands its image over,
//   Uhs2HostSettings). A wake-up whose host range, N_LSS, N_EIDL or power-control mode
//   differs from the card's never synchronises (the link stays down until the next
//   link start); a data block under an N_FCU other than the card's loses its flow
//   control (time-out); a block the host sends with a data gap below the card's is
//   lost in the card's receiver (CRC error).
// - GO_DORMANT_STATE with payload bit 7 (hibernate) lets the host cut the card's power:
//   in hibernate the card keeps its configuration and SD state (its core supply VDD1
//   stays; the lanes' supply goes). A power cut without hibernate loses everything.
// - A DCMD in length mode ends itself after its length; otherwise it stays open until
//   TRANS_ABORT, CMD12 or the host resetting its block (the card then drops the
//   transfer that was open).
// - A CMD42 data block is as long as the DCMD's blocks (the host block's block length):
//   CMD16 sets the lock block's length on the legacy bus only.
// - Injected link loss: the lanes fall silent (every packet times out) until the
//   host starts the link again.
#pragma once

#include <array>
#include <cstdint>

#include "uhs2_bus.h"
#include "uhs2_timing.h"

namespace hwsim::cards {

class SdCard;

class Uhs2Link final : public Uhs2Bus {
public:
    explicit Uhs2Link(SdCard& card);

    bool link_start(Nanoseconds* time) override;
    void link_stop() override;
    bool link_up() const override { return state_ == State::up; }
    Uhs2Response packet(const Uhs2Packet& p, uint32_t blocks, uint32_t block_len) override;
    DataResult data_block(uint8_t* buf) override;
    bool data_open() const override { return data_.open; }
    bool enter_dormant() override;
    bool wake(Nanoseconds* time) override;
    bool wake_had_errors() const override { return wake_errors_; }
    void host_settings(const Uhs2HostSettings& h) override { host_ = h; }

    // The card lost its supply (SdCard calls it); `hibernating`: the card was in
    // hibernate and keeps its state.
    void power_lost();
    bool hibernating() const { return state_ == State::dormant && hibernate_; }

    // Faults: the lanes fall silent until the next link start.
    void drop_link() { silent_ = true; }
    // The next wake's first SYN reaches the host with a CRC error (a lane glitch while the
    // card's clock settles); the host synchronises on the next one and the link comes up.
    void glitch_next_wake() { wake_glitch_ = true; }

    // State for tests.
    bool dormant() const { return state_ == State::dormant; }
    unsigned node_id() const { return node_; }
    bool configured() const { return configured_; }
    const Uhs2LaneSetup& lanes() const { return lanes_; }
    uint32_t setting(unsigned reg) const { return regs_[reg & 0xF]; }
    unsigned packets() const { return packets_; }

private:
    enum class State : uint8_t { down, up, dormant };
    struct Data {
        bool open = false;
        bool write = false;
        uint32_t blocks = 0; // 0: until stopped
        uint32_t moved = 0;
        uint32_t block_len = kUhs2Block;
        bool two_lane = false;
    };

    Uhs2Response native(const Uhs2Packet& p, Uhs2Response r);
    Uhs2Response sd_tran(const Uhs2Packet& p, Uhs2Response r, uint32_t blocks, uint32_t block_len);
    void reset_link_state();
    // The settings the card runs its lanes with from Config Completion on.
    struct Applied {
        uint8_t lss = 0;
        uint8_t eidl = 0;
        uint8_t power_mode = 0;
    };

    uint32_t capability(unsigned reg) const;
    bool offers(Uhs2Range r) const;
    bool apply_settings();
    bool host_agrees_on_wake() const;
    Uhs2Range range() const { return lanes_.range; }

    SdCard& card_;
    State state_ = State::down;
    bool silent_ = false;
    bool wake_glitch_ = false, wake_errors_ = false;
    bool initialised_ = false; // DEVICE_INIT completed
    unsigned node_ = 0;
    bool configured_ = false;
    bool dormant_asked_ = false;
    bool hibernate_ = false;
    Uhs2Range pending_range_ = Uhs2Range::A;
    Uhs2LaneSetup lanes_;
    Applied applied_;
    Uhs2HostSettings host_;
    std::array<uint32_t, 16> regs_{}; // settings words 0x000-0x00F (capabilities read from capability())
    Data data_;
    unsigned packets_ = 0;
};

} // namespace hwsim::cards
