// The kc chip model: host window, register file and port, command batches, DMA
// engines, configuration and PHY windows, efuse, clocks, card presence, OCP and
// thermal inputs, power domains, a journal and fault injection.
//
// The model is driven from outside through host_read/host_write (the BAR) and
// completes everything that takes time through events on the Scheduler.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "board_straps.h"
#include "config_space.h"
#include "engine.h"
#include "hwsim/cards/ms_bus.h"
#include "hwsim/cards/sd_bus.h"
#include "hwsim/cards/uhs2_timing.h"
#include "hwsim/cards/xd_card.h"
#include "hwsim/platform.h"
#include "journal.h"
#include "profile.h"
#include "register_file.h"

namespace hwsim::kc {

class BatchEngine;
class DmaEngine;
class MsEngine;
class SdEngine;
class TaskEngine;
class XdSlot;
class Uhs2Engine;

// Host window offsets.
namespace host {
constexpr uint32_t kCmdAddr = 0x00, kCmdCtrl = 0x04, kDataAddr = 0x08, kDataCtrl = 0x0C, kPort = 0x10,
                   kBipr = 0x14, kBier = 0x18, kMisc = 0x1C, kTaskList = 0x20, kTaskCtrl = 0x24;
constexpr uint32_t kWindowSize = 0x28;
constexpr uint32_t kStop = 0x10000000;
} // namespace host

// Interrupt pending bits (BIPR) and their enables (BIER).
namespace irq {
constexpr uint32_t kAdma3Error = 1u << 2;
constexpr uint32_t kSdPresent = 1u << 16, kMsPresent = 1u << 17, kXdPresent = 1u << 18, kWriteProtect = 1u << 19;
constexpr uint32_t kOverCurrent = 1u << 22;
constexpr uint32_t kXdChange = 1u << 23; // xD slot of the test profile (README.md, rule 35)
constexpr uint32_t kDataError = 1u << 24; // transfer failed with a data or DMA error
constexpr uint32_t kSdChange = 1u << 25, kMsChange = 1u << 26, kSdNoCd = 1u << 27;
constexpr uint32_t kBatchFail = 1u << 28; // transfer failed (batch)
constexpr uint32_t kDone = 1u << 29, kChunkDone = 1u << 30;
constexpr uint32_t kLive = kSdPresent | kMsPresent | kXdPresent | kWriteProtect;
} // namespace irq

// Where the chip's interrupt goes (the machine's PCI function wires it).
class InterruptOut {
public:
    virtual ~InterruptOut() = default;
    virtual void set_level(bool asserted) = 0; // line: pending & enable non-zero
    virtual void message() = 0;                // MSI: one per zero-to-non-zero edge
    // A card was inserted or removed: a wake event while the function sleeps.
    virtual void card_event() {}
};

class Chip {
public:
    Chip(const Profile& profile, Scheduler& sched, PhysicalMemory& mem, ConfigSpace& cfg);
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // --- host window (BAR) ---
    uint64_t host_read(uint32_t offset, unsigned size = 4);
    void host_write(uint32_t offset, unsigned size, uint64_t value);
    void set_interrupt_out(InterruptOut* out) { irq_out_ = out; }

    // --- chip registers as the port and batches reach them ---
    uint8_t reg_read(uint16_t addr, Access how);
    uint8_t reg_write(uint16_t addr, uint8_t mask, uint8_t value, Access how);
    // What a read would return now, without reading (a batch's check entry).
    uint8_t reg_view(uint16_t addr) const;

    // --- card slot ---
    // Attaches a card to the SD slot (nullptr: empty). Insertion and removal
    // raise the SD change event; presence is live in BIPR bit 16.
    void insert_sd(cards::SdBus* card);
    void remove_sd() { insert_sd(nullptr); }
    cards::SdBus* sd_card() const { return sd_card_; }
    // Attaches a card to the Memory Stick slot (chips whose profile has one);
    // presence is live in BIPR bit 17, a change raises bit 26.
    void insert_ms(cards::MsBus* card);
    void remove_ms() { insert_ms(nullptr); }
    cards::MsBus* ms_card() const { return ms_card_; }
    // Attaches an xD card to the xD slot (only a test profile has one, profile.h);
    // presence is live in BIPR bit 18 (and on the kc41 family 0xFD66 bit 4), a change
    // raises bit 23.
    void insert_xd(cards::XdCard* card);
    void remove_xd() { insert_xd(nullptr); }
    // The board wires the SD card-detect and write-protect switches inverted (its straps
    // say so to the driver); 0xFF03 bit 4 (card detect) and bit 5 (write protect) invert
    // the chip's inputs, so BIPR bits 16 and 19 read true only with both set the same way.
    void set_board_cd_wp_reversed(bool reversed) { board_cd_wp_reversed_ = reversed; }

    // --- power ---
    // D3cold: main registers and configuration space lost, aux kept.
    // power_loss: everything but the efuse lost.
    void d3cold();
    void power_loss();
    // The link comes up after main power returned: the chip applies the
    // autoload space (autoload.cpp) to its configuration space and registers.
    void link_up();
    // The reader disappears: every host read returns all ones, engines stop.
    void remove_reader();
    bool removed() const { return removed_; }

    // --- injection ---
    // An over-current on the SD (or Memory Stick) side: the current drawn and, for a
    // glitch, how long it lasts (0: until it is detected). It latches the status bits and
    // BIPR bit 22 at once, or on chips with gated detection once the chip sees it
    // (ocp.cpp): a lasting one as soon as the detection's conditions hold, a glitch only
    // if they hold when it comes and it outlasts the glitch filter.
    struct OverCurrent {
        unsigned milliamps = 3000; // a short: above every threshold
        Nanoseconds duration = 0;
    };
    void inject_over_current(bool sd = true) { inject_over_current(sd, OverCurrent{}); }
    void inject_over_current(bool sd, OverCurrent oc);
    // An over-current on the SD (or Memory Stick) side that starts right after the driver's
    // next read of the OCP status register: that read still shows the status before it.
    void inject_over_current_after_status_read(bool sd = true) { ocp_after_read_ = sd ? 0x06 : 0x60; }
    // kc51: an over-current of the second supply, in the second status register.
    void inject_second_supply_over_current();
    // The UHS-II PHY's calibration results: PHY 0x80 (auto-K) and PHY 0xA3
    // (OOBS sample), as read with the result-read enable set (uhs2_block.cpp).
    void set_phy_calibration(uint16_t auto_k, uint16_t oobs) { auto_k_ = auto_k; oobs_sample_ = oobs; }
    // The PCI Express PHY's own calibration results (pcie_calibration.cpp): kc42's auto-K
    // (PHY 0x1F bits 8:5) and kc41a's OOBS detector calibration (0xFE92 bits 4:1), 4 bits each.
    void set_pcie_calibration(uint8_t auto_k, uint8_t oobs) { pcie_auto_k_ = auto_k & 0xF; pcie_oobs_k_ = oobs & 0xF; }
    // kc42 from IC version 3 trains above 2.5 GT/s only once 0xFF74 holds its auto-K result.
    bool pcie_link_calibrated() const;
    void set_thermal_hot(bool hot);
    enum class BatchFault : uint8_t { none, fail, hang };
    void set_batch_fault(BatchFault f, unsigned count = 1) { batch_fault_ = f; batch_fault_count_ = count; }
    void set_dma_fault(unsigned count = 1) { dma_fault_count_ = count; }
    void set_port_stuck(bool stuck) { port_stuck_ = stuck; }
    // A register whose port reads never complete (busy stays set for that read; other
    // registers still answer); 0 for none.
    void set_port_read_stall(uint16_t addr) { stalled_read_ = addr; }
    // The IC version the chip reads now (0xFE90 bits 3:0; set_ic_version changes it).
    uint8_t ic_version() const;
    // Another IC version in 0xFE90 (kept across power loss, as the silicon's).
    void set_ic_version(uint8_t v);
    // kc53 pins: SD Express test mode (0xFF50 bit 0) and the SMBus clock (0xFC33 bit 0).
    void set_express_test_mode(bool on) { express_test_mode_ = on; }
    void set_smbus_clock(bool high) { smbus_clock_ = high; }
    // The board's straps in place of the profile's (board_straps.h); loaded at once and
    // again wherever the chip reloads its straps.
    void set_board_straps(const BoardStraps& straps);

    // --- state for tests and engines ---
    const Profile& profile() const { return profile_; }
    RegisterFile& regs() { return regs_; }
    Journal& journal() { return journal_; }
    Scheduler& scheduler() { return sched_; }
    PhysicalMemory& memory() { return mem_; }
    ConfigSpace& config() { return cfg_; }
    uint32_t bipr() const;
    uint32_t bier() const { return bier_; }
    uint32_t efuse_program_count() const { return efuse_programs_; }
    uint8_t efuse_byte(unsigned i) const { return efuse_[i & 63]; }
    void set_efuse_byte(unsigned i, uint8_t v) { efuse_[i & 63] = v; }
    uint16_t phy(uint16_t reg) const;
    void set_phy(uint16_t reg, uint16_t value) { phy_[reg] = value; }
    // Effective card clock in Hz (0: stopped), from the clock, SSC and enable registers.
    uint32_t card_clock_hz() const;
    bool sd_slot_powered() const;
    // All gating of the SD engine: slot power, chip not powered down, output
    // enable, card clock enable, card select.
    bool sd_gated_on() const;
    // The SD pads signal at 1.8 V (the profile says which register selects it).
    bool sd_pads_1v8() const;
    // The SD pads' supply: 3.3 V, 1.8 V, or (kc41 family) a code the pads cannot run at,
    // with which the card sees nothing.
    enum class PadLevel : uint8_t { v3_3, v1_8, none };
    PadLevel sd_pad_level() const;
    // A card change may wake the host (PME): the chip's wake enable and at least one
    // of its card-detect resume enables are set, both on aux power.
    bool card_wake_enabled() const;
    // kc53: the card in the slot took the PCI Express link at the last hand-over.
    bool express_linked() const { return express_linked_; }

    // --- link power (link_power.cpp) ---
    // The ASPM states the link may enter now (bit 0 L0s, bit 1 L1).
    uint8_t link_aspm() const;
    // Link Control of either end, or an ASPM register of the chip, changed: a link that
    // may no longer enter L1 takes the L1 exit time to leave it.
    void link_changed();
    void set_l1_exit_time(Nanoseconds t) { l1_exit_time_ = t; }
    // Data transfers started while the link could enter L0s or L1, on a chip whose driver
    // must keep ASPM off during I/O.
    unsigned transfers_started_with_aspm() const { return transfers_with_aspm_; }

    // --- engines' completion ---
    enum Unit : uint8_t { kBatchUnit = 1, kDmaUnit = 2 };
    // Batch and DMA started together complete together: the pending bit is
    // raised when the last running unit ends (done, or the failure bits when
    // either failed).
    void unit_started(Unit u) { running_ |= u; }
    void unit_finished(Unit u, uint32_t fail_bits);
    // A stopped unit ends without raising anything.
    void unit_aborted(Unit u);
    bool unit_running(Unit u) const { return running_ & u; }
    void raise(uint32_t bits);
    // A check entry keeps waiting while this is true.
    bool engines_busy() const;
    // Something an engine changed may satisfy a waiting check entry.
    void engines_progressed();
    // A card engine ended its transfer in error: the running batch fails with it.
    void card_transfer_failed();
    void rescan_bus();

    // The ring buffer between the card engines and the DMA engine.
    std::deque<uint8_t>& ring() { return ring_; }
    DmaEngine& dma() { return *dma_; }
    SdEngine& sd() { return *sd_; }
    // The Memory Stick engine; only on chips with the slot.
    MsEngine* ms() { return ms_.get(); }
    // The xD slot; only on a profile with one.
    XdSlot* xd() { return xd_.get(); }
    // The DMA engine put bytes in the ring buffer: a card engine writing may go on.
    void ring_filled();
    TaskEngine& tasks() { return *tasks_; }
    // The UHS-II block (kc41 family); nullptr on the other chips.
    Uhs2Engine* uhs2() { return uhs2_.get(); }
    // The UHS-II PHY is set up to train its lanes in `range` (uhs2_block.cpp): the patch
    // and calibration words the receiver needs, and on kc51 the electrical-idle timing.
    bool uhs2_phy_trains(cards::Uhs2Range range) const;
    // The DMA engine moved bytes through the ring buffer, or waits for the card: a card
    // engine writing may go on, the UHS-II block reading may deliver more.
    void ring_moved();
    bool consume_dma_fault();
    BatchFault take_batch_fault();

private:
    const Profile profile_;
    BoardStraps straps_;
    Scheduler& sched_;
    PhysicalMemory& mem_;
    ConfigSpace& cfg_;
    RegisterFile regs_;
    Journal journal_;
    InterruptOut* irq_out_ = nullptr;

    uint32_t host_[host::kWindowSize / 4] = {};
    uint32_t bipr_ = 0; // latched bits
    uint32_t bier_ = 0;
    bool irq_level_ = false;
    bool removed_ = false;
    bool port_stuck_ = false;
    uint16_t stalled_read_ = 0;
    uint8_t running_ = 0;
    uint32_t group_fail_ = 0;
    BatchFault batch_fault_ = BatchFault::none;
    unsigned batch_fault_count_ = 0;
    unsigned dma_fault_count_ = 0;

    cards::SdBus* sd_card_ = nullptr;
    cards::MsBus* ms_card_ = nullptr;
    bool thermal_hot_ = false;
    bool express_test_mode_ = false;
    bool smbus_clock_ = false;
    bool express_linked_ = false;
    std::deque<uint8_t> ring_;
    std::map<uint16_t, uint16_t> phy_;
    uint8_t efuse_[64] = {};
    bool board_cd_wp_reversed_ = false;
    uint8_t pcie_auto_k_ = 0x9, pcie_oobs_k_ = 0x6;
    uint8_t ocp_pending_ = 0; // injected over-current not latched yet: 0x06 SD, 0x60 MS
    unsigned ocp_milliamps_[2] = {}; // the current of each pending side (SD, MS)
    uint8_t ocp_after_read_ = 0; // side of an over-current armed for the next status read
    uint8_t ocp2_pending_ = 0; // the same for the second status register (kc51)
    uint16_t auto_k_ = 0x2480;
    uint16_t oobs_sample_ = 0x1000;
    uint32_t efuse_programs_ = 0;
    bool link_l1_ = false;               // the link may enter L1
    Nanoseconds l1_exit_end_ = 0;        // leaving L1 until then
    Nanoseconds l1_exit_time_ = 32'000;  // L1 exit latency
    unsigned transfers_with_aspm_ = 0;

    std::unique_ptr<BatchEngine> batch_;
    std::unique_ptr<DmaEngine> dma_;
    std::unique_ptr<SdEngine> sd_;
    std::unique_ptr<MsEngine> ms_;
    std::unique_ptr<TaskEngine> tasks_;
    std::unique_ptr<XdSlot> xd_;
    std::unique_ptr<Uhs2Engine> uhs2_;
    std::vector<CardEngine*> card_engines_;

    bool kc41_family() const;
    PadLevel kc41_pad_level() const;
    void define_registers();
    void load_straps();
    void update_irq();
    void write_port(uint32_t value);
    void after_write(uint16_t addr, uint8_t value);
    uint8_t live_value(uint16_t addr, uint8_t stored) const;
    void config_window();
    void phy_window();
    void efuse_command();
    void phase_status_written(uint16_t addr);
    void express_control_written();
    void apply_autoload_entry(const uint8_t entry[4]);
    void ocp_cleared(uint8_t written);
    void ocp_status_read(uint16_t addr);
    void detect_over_current();
    // Gated detection sees an over-current of this side, current and duration (0: lasting).
    bool ocp_sees(uint8_t side, unsigned milliamps, Nanoseconds duration) const;
    void latch_over_current(uint8_t side);
    void ocp2_cleared();
    bool leaving_l1() const;
    void link_reset();
    uint8_t link_state() const;
    bool port_read_stalls(uint16_t addr) const;
    void data_transfer_started();
    // The thermal input of that IC version.
    const RegCond& thermal_input() const;
    uint16_t uhs2_phy_key(uint8_t reg) const;
    bool uhs2_phy_result(uint16_t key, uint16_t* value) const;
    // A stored PHY register with the bits the PHY drives itself (kc51's calibration done).
    uint16_t uhs2_phy_live(uint16_t key, uint16_t stored) const;
    uint16_t pcie_phy_live(uint16_t key, uint16_t stored) const;
    uint8_t oobs_calibration_live(uint8_t stored) const;
};

} // namespace hwsim::kc
