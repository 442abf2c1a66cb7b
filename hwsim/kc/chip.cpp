#include "chip.h"

#include "batch_engine.h"
#include "dma_engine.h"
#include "ms_engine.h"
#include "sd_engine.h"
#include "task_engine.h"
#include "xd_slot.h"
#include "uhs2_engine.h"

namespace hwsim::kc {

namespace {

// Register behaviour common to the ten chips. Per-chip registers (efuse, OCP
// status, thermal input) are added from the profile.
constexpr RegBehaviour kCommonRegs[] = {
    {.addr = 0xFC02, .reset = 0x00},            // clock change in progress
    {.addr = 0xFC2A, .reset = 0x40},            // TX phase, bit 6 clock output
    {.addr = 0xFC2B, .reset = 0x40},            // RX phase, bit 6 clock output
    {.addr = 0xFD50, .reset = 0x03},            // CARD_PWR_CTL: slot off
    {.addr = 0xFD6A, .busy = 0x03},             // OCP clear pulse echoes, then clears
    {.addr = 0xFDA5, .readonly = 0x3F},         // SD_BUS_STAT: live line levels; bit 7 clock toggle, bit 6 clock stop
    {.addr = 0xFDB3, .readonly = 0x60},         // SD_TRANSFER: end and command-done are the engine's
    {.addr = 0xFDB6, .readonly = 0xFF, .reset = 0x80}, // SD_DATA_STATE: idle
    {.addr = 0xFE2C, .busy = 0x80},             // DMA stop echoes, then clears
    {.addr = 0xFE34, .busy = 0x80},             // ring-buffer flush echoes, then clears
    {.addr = 0xFE3B, .busy = 0x80},             // configuration window start/busy
    {.addr = 0xFE3C, .busy = 0x80},             // PHY window start/busy
    {.addr = 0xFE7A, .readonly = 0xFF, .reset = 0x11}, // link state (link_power.cpp)
    {.addr = 0xFE90, .readonly = 0xFF},         // IC version (filled from the profile)
};

// kc41a's OOBS detector calibration result (pcie_calibration.cpp).
constexpr uint16_t kOobsCalibration = 0xFE92;
// Card-detect and write-protect input inversion (set_board_cd_wp_reversed).
constexpr uint16_t kCdWpInvert = 0xFF03;
constexpr uint8_t kCdInvert = 0x10, kWpInvert = 0x20;
constexpr uint16_t kSdChangeRegs[] = {0xFD40, 0xFD50, 0xFD55, 0xFD5C, 0xFD69, 0xFE75, 0xFF70, 0xFF73, 0xFC00, 0xFF60,
                                      0xFD71, 0xFF71, 0xFF78, 0xFC02, 0xFC03, 0xFC04, 0xFC0F, 0xFC11, 0xFC2A, 0xFC2B,
                                      0xFDA0, 0xFDA5, 0xFC1E};

// The DDR200 SD block (kc32, kc53).
constexpr uint16_t kPhaseStatusTx = 0xFC2C, kPhaseStatusRx = 0xFC2D; // of 0xFC2A / 0xFC2B
constexpr uint8_t kPhaseStart = 0x80, kPhaseDone = 0x40;
// SD Express (kc53).
constexpr uint16_t kExpressPins = 0xFF50, kExpressStatus = 0xFF56, kSmbusClock = 0xFC33;
constexpr uint16_t kExpressEnable = 0xFF54, kExpressMode = 0xFF55;
constexpr uint8_t kExpressLinkFail = 0x80;
constexpr uint8_t kExpressModeMask = 0x1F, kExpressModePcie = 0x07;

} // namespace

Chip::Chip(const Profile& profile, Scheduler& sched, PhysicalMemory& mem, ConfigSpace& cfg)
    : profile_(profile), straps_(desktop_straps(profile)), sched_(sched), mem_(mem), cfg_(cfg)
{
    batch_ = std::make_unique<BatchEngine>(*this);
    dma_ = std::make_unique<DmaEngine>(*this);
    sd_ = std::make_unique<SdEngine>(*this);
    tasks_ = std::make_unique<TaskEngine>(*this);
    card_engines_.push_back(sd_.get());
    card_engines_.push_back(tasks_.get());
    if (profile_.uhs2) {
        uhs2_ = std::make_unique<Uhs2Engine>(*this);
        card_engines_.push_back(uhs2_.get());
    }
    if (profile_.ms) {
        ms_ = std::make_unique<MsEngine>(*this);
        card_engines_.push_back(ms_.get());
    }
    if (profile_.xd)
        xd_ = std::make_unique<XdSlot>(*this);
    define_registers();
    load_straps();
}

Chip::~Chip() = default;

void Chip::define_registers()
{
    for (const RegBehaviour& b : kCommonRegs)
        regs_.define(b);
    regs_.define({.addr = 0xFE90, .readonly = 0xFF, .reset = uint8_t(profile_.ic_version & 0x0F)});
    if (uhs2_)
        for (const RegBehaviour& b : Uhs2Engine::registers())
            regs_.define(b);
    if (profile_.efuse.kind != EfuseKind::none)
        regs_.define({.addr = profile_.efuse.ctrl, .busy = 0xC0});
    for (uint16_t s : profile_.ocp_status)
        if (s)
            regs_.define({.addr = s, .readonly = 0xFF});
    if (profile_.ocp_clear != 0xFD6A)
        regs_.define({.addr = profile_.ocp_clear, .busy = 0x03});
    if (profile_.thermal.mask)
        regs_.define({.addr = profile_.thermal.reg, .readonly = profile_.thermal.mask});
    if (profile_.adma3)
        for (uint16_t a = TaskEngine::kNewTaskFlags; a < TaskEngine::kTaskStatus + 4; a++)
            regs_.define({.addr = a, .w1c = 0xFF});
    if (profile_.pad_3v3.mask)
        regs_.define({.addr = profile_.pad_3v3.reg, .reset = profile_.pad_3v3.value}); // 3.3 V
    if (profile_.ddr200_block) {
        regs_.define({.addr = kPhaseStatusTx, .readonly = 0x7F});
        regs_.define({.addr = kPhaseStatusRx, .readonly = 0x7F});
        regs_.define({.addr = 0xFF6E, .reset = 0x08}); // DDR200 settings at their normal level 4
        regs_.define({.addr = 0xFF6F, .reset = 0x40});
    }
    if (profile_.express) {
        regs_.define({.addr = kExpressPins, .readonly = 0xFF});
        regs_.define({.addr = kSmbusClock, .readonly = 0x01});
    }
    if (profile_.ms) {
        regs_.define({.addr = msreg::kTransCfg, .readonly = 0x7F}); // keeps the wait-INT setting; reads show results
        regs_.define({.addr = msreg::kTransfer, .readonly = 0x60}); // end and error are the engine's
    }
    for (std::span<const RegBehaviour> list : profile_.regs)
        for (const RegBehaviour& b : list)
            regs_.define(b);
}

uint8_t Chip::ic_version() const { return uint8_t(regs_.peek(0xFE90) & 0x0F); }

const RegCond& Chip::thermal_input() const
{
    return profile_.thermal_ic0.mask && ic_version() == 0 ? profile_.thermal_ic0 : profile_.thermal;
}

void Chip::set_ic_version(uint8_t v)
{
    regs_.define({.addr = 0xFE90, .readonly = 0xFF, .reset = uint8_t(v & 0x0F)});
}

void Chip::set_board_straps(const BoardStraps& straps)
{
    straps_ = straps;
    load_straps();
}

void Chip::load_straps()
{
    cfg_.write32(0, 0x724, straps_.d724, 0xF);
    cfg_.write32(0, 0x814, straps_.d814, 0xF);
}

// ---------------------------------------------------------------- host window

uint32_t Chip::bipr() const
{
    uint32_t live = 0;
    const uint8_t inverted = regs_.peek(kCdWpInvert);
    const bool cd_flip = board_cd_wp_reversed_ != ((inverted & kCdInvert) != 0);
    const bool wp_flip = board_cd_wp_reversed_ != ((inverted & kWpInvert) != 0);
    const bool present = sd_card_ && sd_card_->present();
    if (present != cd_flip)
        live |= irq::kSdPresent;
    if (sd_card_ && sd_card_->write_protect_switch() != (wp_flip && present))
        live |= irq::kWriteProtect;
    if (ms_card_ && ms_card_->present())
        live |= irq::kMsPresent;
    if (xd_ && xd_->present())
        live |= irq::kXdPresent;
    return bipr_ | live;
}

uint64_t Chip::host_read(uint32_t offset, unsigned size)
{
    if (removed_)
        return size == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * size)) - 1;
    const uint32_t dw = offset & ~3u;
    uint32_t v = 0;
    switch (dw) {
    case host::kBipr: v = bipr(); break;
    case host::kBier: v = bier_; break;
    case host::kTaskCtrl:
        v = (host_[dw / 4] & ~TaskEngine::kStart) | (tasks_->running() ? TaskEngine::kStart : 0);
        break;
    case host::kPort:
        v = host_[dw / 4];
        if (port_stuck_)
            v |= 0x80000000;
        break;
    default:
        if (dw < host::kWindowSize)
            v = host_[dw / 4];
        break;
    }
    journal_.add(sched_.now(), Access::host_read, dw, v);
    const unsigned shift = 8 * (offset & 3);
    return size >= 4 ? v : (v >> shift) & ((1u << (8 * size)) - 1);
}

void Chip::host_write(uint32_t offset, unsigned size, uint64_t value)
{
    if (removed_)
        return;
    const uint32_t dw = offset & ~3u;
    if (dw >= host::kWindowSize)
        return;
    uint32_t v = uint32_t(value);
    if (size < 4) { // byte or word stores merge into the dword (the analyser trigger byte 0x1F)
        const unsigned shift = 8 * (offset & 3);
        const uint32_t m = ((1u << (8 * size)) - 1) << shift;
        v = (host_[dw / 4] & ~m) | ((v << shift) & m);
    }
    journal_.add(sched_.now(), Access::host_write, dw, v);
    switch (dw) {
    case host::kCmdCtrl:
        host_[dw / 4] = v;
        if (v & host::kStop)
            batch_->stop();
        else if ((v & 0xC0000000) == 0xC0000000)
            batch_->start(host_[host::kCmdAddr / 4], v & 0xFFFFFF);
        break;
    case host::kDataCtrl:
        host_[dw / 4] = v;
        if (v & host::kStop)
            dma_->stop();
        else if (v & 0x80000000) {
            data_transfer_started();
            dma_->start(host_[host::kDataAddr / 4], v);
        }
        break;
    case host::kPort: write_port(v); break;
    case host::kBipr:
        bipr_ &= ~(v & ~irq::kLive);
        update_irq();
        break;
    case host::kBier:
        bier_ = v;
        update_irq();
        break;
    case host::kTaskCtrl:
        host_[dw / 4] = v & ~(0x00020000u | TaskEngine::kStart);
        if (v & 0x00020000)
            sd_->hardware_cmd13();
        // Bit 31 is an enable: it reads set while the list runs, and a write that keeps it
        // set (the hardware CMD13's read-modify-write of this register) leaves the running
        // list alone; only a write while the engine is idle starts the list.
        if ((v & TaskEngine::kStart) && profile_.adma3 && !tasks_->running())
            tasks_->start(host_[host::kTaskList / 4], v & TaskEngine::kCountMask);
        break;
    default: host_[dw / 4] = v; break;
    }
}

void Chip::write_port(uint32_t v)
{
    if (!(v & 0x80000000)) {
        host_[host::kPort / 4] = v;
        return;
    }
    const uint16_t addr = uint16_t((v >> 16) & 0x3FFF);
    if (!(v & 0x40000000) && port_read_stalls(addr)) { // the read does not complete: busy stays set
        host_[host::kPort / 4] = v;
        return;
    }
    uint8_t result;
    if (v & 0x40000000)
        result = reg_write(addr, uint8_t(v >> 8), uint8_t(v), Access::port_write);
    else
        result = reg_read(addr, Access::port_read);
    // Done at once: bit 31 clear, the value or read-back in bits 7:0.
    host_[host::kPort / 4] = (v & 0x7FFFFF00) | result;
}

void Chip::update_irq()
{
    const bool level = (bipr() & bier_) != 0;
    if (level && !irq_level_ && irq_out_)
        irq_out_->message();
    irq_level_ = level;
    if (irq_out_)
        irq_out_->set_level(level);
}

void Chip::raise(uint32_t bits)
{
    bipr_ |= bits & ~irq::kLive;
    update_irq();
}

void Chip::unit_finished(Unit u, uint32_t fail_bits)
{
    if (!(running_ & u))
        return;
    running_ &= ~u;
    group_fail_ |= fail_bits;
    if (running_ & (kBatchUnit | kDmaUnit))
        return;
    const uint32_t bits = group_fail_ ? group_fail_ : irq::kDone;
    group_fail_ = 0;
    raise(bits);
}

void Chip::unit_aborted(Unit u)
{
    running_ &= ~u;
    if (!(running_ & (kBatchUnit | kDmaUnit)))
        group_fail_ = 0;
}

bool Chip::engines_busy() const
{
    for (const CardEngine* e : card_engines_)
        if (e->busy())
            return true;
    return running_ & kDmaUnit;
}

void Chip::engines_progressed() { batch_->resume(); }

void Chip::ring_moved()
{
    sd_->pump();
    if (ms_)
        ms_->pump();
    if (uhs2_)
        uhs2_->pump();
}

void Chip::card_transfer_failed() { batch_->fail(); }

Chip::BatchFault Chip::take_batch_fault()
{
    if (batch_fault_count_ == 0)
        return BatchFault::none;
    batch_fault_count_--;
    return batch_fault_;
}

bool Chip::consume_dma_fault()
{
    if (dma_fault_count_ == 0)
        return false;
    dma_fault_count_--;
    return true;
}

// ---------------------------------------------------------------- registers

uint8_t Chip::reg_read(uint16_t addr, Access how)
{
    addr = uint16_t(0xC000 | reg_index(addr));
    const uint8_t v = live_value(addr, regs_.read(addr));
    journal_.add(sched_.now(), how, addr, v);
    ocp_status_read(addr);
    return v;
}

uint8_t Chip::reg_view(uint16_t addr) const
{
    addr = uint16_t(0xC000 | reg_index(addr));
    return live_value(addr, regs_.peek(addr));
}

uint8_t Chip::reg_write(uint16_t addr, uint8_t mask, uint8_t value, Access how)
{
    addr = uint16_t(0xC000 | reg_index(addr));
    const uint8_t stored = regs_.write(addr, mask, value);
    const uint8_t readback = live_value(addr, stored);
    journal_.add(sched_.now(), how, addr, readback);
    after_write(addr, uint8_t(value & mask));
    return readback;
}

uint8_t Chip::live_value(uint16_t addr, uint8_t stored) const
{
    if (addr == 0xFE7A)
        return link_state();
    if (addr == kOobsCalibration && profile_.chip == ChipId::kc41a)
        return oobs_calibration_live(stored);
    if (addr == 0xFDA5) {
        const cards::LineLevels l = sd_card_ && sd_gated_on() ? sd_card_->lines() : cards::LineLevels{};
        return uint8_t((stored & 0xE0) | (l.cmd ? 1 : 0) | (l.dat & 0x0F) << 1);
    }
    const RegCond& thermal = thermal_input();
    if (thermal.mask && addr == thermal.reg)
        return thermal_hot_ ? uint8_t(stored & ~thermal.mask) : uint8_t(stored | thermal.mask);
    if (profile_.express && addr == kExpressPins)
        return uint8_t((stored & ~0x01) | (express_test_mode_ ? 0x01 : 0));
    if (profile_.express && addr == kSmbusClock)
        return uint8_t((stored & ~0x01) | (smbus_clock_ ? 0x01 : 0));
    uint8_t computed = 0;
    if (uhs2_ && uhs2_->live(addr, stored, &computed))
        return computed;
    if (ms_ && addr == msreg::kTransCfg)
        return ms_->trans_cfg();
    if (xd_ && addr == xdreg::kClass2Present && kc41_family())
        return uint8_t((stored & ~xdreg::kPresent) | (xd_->present() ? xdreg::kPresent : 0));
    return stored;
}

void Chip::after_write(uint16_t addr, uint8_t written)
{
    for (CardEngine* e : card_engines_)
        if (e->owns(addr))
            e->register_written(addr, written);
    if (addr == 0xFE3B && (written & 0x80))
        config_window();
    else if (addr == 0xFE3C && (written & 0x80))
        phy_window();
    else if (profile_.efuse.kind != EfuseKind::none && addr == profile_.efuse.ctrl && (written & 0x80))
        efuse_command();
    else if (addr == profile_.ocp_clear && (written & profile_.ocp_clear_bits))
        ocp_cleared(written);
    else if (profile_.ocp_clear2 && addr == profile_.ocp_clear2 && (written & 0x03))
        ocp2_cleared();
    else if (addr == 0xFE34 && (written & 0x80))
        ring_.clear();
    else if (addr == 0xFE2C && (written & 0x80) && profile_.dma_cfg_stop)
        dma_->stop();
    else if (profile_.dma_error_reset != 0 && addr == profile_.dma_error_reset)
        dma_->reset_written(written);
    else if (profile_.ddr200_block && (addr == kPhaseStatusTx || addr == kPhaseStatusRx))
        phase_status_written(addr);
    else if (profile_.express && (addr == kExpressEnable || addr == kExpressMode))
        express_control_written();
    if (addr == 0xFE57 || addr == 0xFE59)
        link_changed();
    for (uint16_t r : kSdChangeRegs)
        if (addr == r) {
            rescan_bus();
            break;
        }
    detect_over_current();
}

// ---------------------------------------------------------------- card slot, gating

bool Chip::kc41_family() const
{
    const ChipId c = profile_.chip;
    return c == ChipId::kc41 || c == ChipId::kc41a || c == ChipId::kc42 || c == ChipId::kc42a;
}

bool Chip::sd_slot_powered() const
{
    auto all = [&](const std::array<RegCond, 2>& conds) {
        bool any = false;
        for (const RegCond& c : conds) {
            if (!holds(regs_, c))
                return false;
            any = any || c.mask;
        }
        return any;
    };
    const bool ic0_power = profile_.slot_power_ic0[0].mask && ic_version() == 0;
    if (!all(ic0_power ? profile_.slot_power_ic0 : profile_.slot_power) && !all(profile_.slot_power_alt))
        return false;
    return !(profile_.chip_power_down.mask && holds(regs_, profile_.chip_power_down));
}

// The wake enable is bit 0 of 0xFF46 on kc31 and kc41 and of 0xFF7E on the other chips;
// the card-detect resume enables are bits 7:4 of 0xFF44 and 0xFF7C. kc61b has neither:
// its card detect always signals a wake.
bool Chip::card_wake_enabled() const
{
    constexpr uint8_t kWakeEnable = 0x01, kCardDetectResume = 0xF0;
    if (profile_.chip == ChipId::kc61b)
        return true;
    const bool low_pair = profile_.chip == ChipId::kc31 || profile_.chip == ChipId::kc41;
    return (regs_.peek(low_pair ? 0xFF46 : 0xFF7E) & kWakeEnable) &&
           (regs_.peek(low_pair ? 0xFF44 : 0xFF7C) & kCardDetectResume);
}

bool Chip::sd_pads_1v8() const { return sd_pad_level() == PadLevel::v1_8; }

// The kc41 family's pad supply takes only its own codes (rule 40): the 3.3 V code, the
// reset value, and the two 1.8 V codes of the chip (and, on kc41, its IC version).
Chip::PadLevel Chip::kc41_pad_level() const
{
    struct codes {
        unsigned reset, v3_3, v1_8[2];
    };
    codes c{};
    unsigned code = 0;
    switch (profile_.chip) {
    case ChipId::kc42: c = {7, 7, {2, 3}}, code = regs_.peek(0xFF78) & 7u; break;
    case ChipId::kc42a: c = {7, 7, {3, 4}}, code = regs_.peek(0xFF71) & 7u; break;
    case ChipId::kc41a: c = {0, 0xF, {4, 5}}, code = (phy(0x08) >> 6) & 0xFu; break;
    default:
        c = ic_version() == 0 ? codes{0, 0xF, {1, 2}} : codes{0, 0xF, {2, 4}};
        code = (phy(0x08) >> 6) & 0xFu;
        break;
    }
    if (code == c.reset || code == c.v3_3)
        return PadLevel::v3_3;
    if (code == c.v1_8[0] || code == c.v1_8[1])
        return PadLevel::v1_8;
    return PadLevel::none;
}

Chip::PadLevel Chip::sd_pad_level() const
{
    if (kc41_family())
        return kc41_pad_level();
    if (profile_.pad_3v3.mask)
        return holds(regs_, profile_.pad_3v3) ? PadLevel::v3_3 : PadLevel::v1_8;
    const unsigned bank = (phy(0x08) >> 6) & 0xF;
    return bank != 0 && bank != 0xF ? PadLevel::v1_8 : PadLevel::v3_3;
}

// Starting a phase check (bit 7 stored set) compares the phase the clock runs at with the
// one programmed: the model's phase change is exact, so the check is done at
// once, without error (bit 5), with the programmed phase in bits 4:0.
void Chip::phase_status_written(uint16_t addr)
{
    const uint16_t phase_reg = uint16_t(addr - 2);
    const bool started = regs_.peek(addr) & kPhaseStart;
    regs_.poke(addr, started ? uint8_t(kPhaseStart | kPhaseDone | (regs_.peek(phase_reg) & 0x1F)) : 0);
}

// The SD Express hand-over: 0xFF54 bit 0 set with 0xFF55 bits 4:0 = 7 starts the
// PCI Express link to the card. A powered card that offered PCI Express takes it
// and leaves the SD bus; otherwise the link fails and 0xFF56 bit 7 is set (the
// driver clears it).
void Chip::express_control_written()
{
    const bool start =
        (regs_.peek(kExpressEnable) & 0x01) && (regs_.peek(kExpressMode) & kExpressModeMask) == kExpressModePcie;
    if (!start || express_linked_)
        return;
    if (sd_card_ && sd_card_->present() && sd_slot_powered() && sd_card_->start_pcie()) {
        sd_->abort();
        express_linked_ = true;
    } else {
        regs_.set_bits(kExpressStatus, kExpressLinkFail, true);
    }
}

bool Chip::sd_gated_on() const
{
    return sd_slot_powered() && (regs_.peek(0xFD55) & 0x04) && (regs_.peek(0xFD69) & 0x04) &&
           (regs_.peek(0xFD5C) & 0x07) == 2 && sd_pad_level() != PadLevel::none;
}

void Chip::rescan_bus()
{
    for (CardEngine* e : card_engines_)
        e->bus_changed();
}

void Chip::insert_sd(cards::SdBus* card)
{
    if (card == sd_card_)
        return;
    if (sd_card_) {
        sd_->abort();
        sd_card_->leave_slot();
    }
    sd_card_ = card;
    express_linked_ = false;
    sd_->reset_bus();
    rescan_bus();
    raise(irq::kSdChange);
    if (irq_out_)
        irq_out_->card_event();
}

void Chip::insert_ms(cards::MsBus* card)
{
    if (!ms_ || card == ms_card_)
        return;
    if (ms_card_) {
        ms_->abort();
        ms_card_->set_power(false);
    }
    ms_card_ = card;
    ms_->reset_bus();
    rescan_bus();
    raise(irq::kMsChange);
    if (irq_out_)
        irq_out_->card_event();
}

void Chip::insert_xd(cards::XdCard* card)
{
    if (!xd_ || card == xd_->card())
        return;
    if (card != nullptr)
        card->power_cycle(); // a card comes into the slot without power: a lost power is over
    xd_->insert(card);
    raise(irq::kXdChange);
    if (irq_out_)
        irq_out_->card_event();
}

// ---------------------------------------------------------------- power, faults

void Chip::d3cold()
{
    batch_->stop();
    dma_->stop();
    dma_->reset_written(0xFF);
    for (CardEngine* e : card_engines_)
        e->abort();
    regs_.power_cycle(true);
    ring_.clear();
    phy_.clear();
    bipr_ = 0;
    bier_ = 0;
    for (uint32_t& h : host_)
        h = 0;
    running_ = 0;
    group_fail_ = 0;
    load_straps();
    link_reset();
    express_linked_ = false;
    sd_->reset_bus();
    if (ms_)
        ms_->reset_bus();
    if (xd_)
        xd_->reset_bus();
    rescan_bus();
    update_irq();
}

void Chip::power_loss()
{
    d3cold();
    regs_.power_cycle(false);
    rescan_bus();
}

void Chip::remove_reader()
{
    batch_->stop();
    dma_->stop();
    for (CardEngine* e : card_engines_)
        e->abort();
    removed_ = true;
    bipr_ = 0;
    update_irq();
}

void Chip::set_thermal_hot(bool hot) { thermal_hot_ = hot; }

} // namespace hwsim::kc
