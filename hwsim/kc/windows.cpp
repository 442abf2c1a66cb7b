// The chip's indirect windows: configuration space (0xFE35..0xFE3B), PHY
// registers (0xFE3C..0xFE3F) in the three codings, and the efuse.
#include "chip.h"

namespace hwsim::kc {

namespace {
constexpr uint16_t kCfgAddrLow = 0xFE35, kCfgData = 0xFE37, kCfgCtrl = 0xFE3B;
constexpr uint16_t kPhyCtrl = 0xFE3C, kPhyLow = 0xFE3D, kPhyHigh = 0xFE3E, kPhyAddr = 0xFE3F;
constexpr uint16_t kEfusePower = 0xFF78;
} // namespace

void Chip::config_window()
{
    const uint8_t ctrl = regs_.peek(kCfgCtrl);
    const unsigned fn = (ctrl >> 4) & 3;
    const uint8_t be = ctrl & 0x0F;
    const uint16_t addr = uint16_t(regs_.peek(kCfgAddrLow) | regs_.peek(kCfgAddrLow + 1) << 8);
    if (be == 0) { // no byte enabled: a read
        const uint32_t v = cfg_.read32(fn, addr);
        for (unsigned i = 0; i < 4; i++)
            regs_.poke(uint16_t(kCfgData + i), uint8_t(v >> (8 * i)));
        journal_.add(sched_.now(), Access::cfg_read, addr, v);
        return;
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < 4; i++)
        v |= uint32_t(regs_.peek(uint16_t(kCfgData + i))) << (8 * i);
    cfg_.write32(fn, addr, v, be);
    journal_.add(sched_.now(), Access::cfg_write, addr, v);
    link_changed();
}

// PHY registers are kept under one 16-bit key per coding:
//   standard: the 8-bit register number;
//   kc41a: the same, but the chip decodes only address bits 6:0 (the driver
//          remaps 0x80..0xFF to 0x40..0x7F itself);
//   kc51: bank (0x4000 or 0x8000) | page << 5 | register, rebuilt from the
//          address byte ((A >> 8) & 0xC0 | A & 0x1F) and the page in the
//          command byte (0x80|P read, 0xC0|P write from IC version 2;
//          0x80|P<<1 read, 0x81|P<<1 write before).
void Chip::phy_window()
{
    const uint8_t cmd = regs_.peek(kPhyCtrl);
    const uint8_t a = regs_.peek(kPhyAddr);
    uint16_t key = a;
    bool write = cmd & 0x01;
    switch (profile_.phy) {
    case PhyCoding::standard: write = cmd == 0x81; break;
    case PhyCoding::kc41a_remap:
        write = cmd == 0x81;
        key = a & 0x7F;
        break;
    case PhyCoding::kc51_banks: {
        unsigned page;
        if (ic_version() >= 2) {
            write = cmd & 0x40;
            page = cmd & 0x1F;
        } else {
            write = cmd & 0x01;
            page = (cmd >> 1) & 0x1F;
        }
        key = uint16_t((a & 0xC0) << 8 | page << 5 | (a & 0x1F));
        break;
    }
    }
    uint16_t result;
    const bool calibration = uhs2_phy_result(key, &result); // read-only results
    if (write) {
        const uint16_t v = uint16_t(regs_.peek(kPhyLow) | regs_.peek(kPhyHigh) << 8);
        if (!calibration)
            phy_[key] = v;
        journal_.add(sched_.now(), Access::phy_write, key, v);
        rescan_bus(); // the pad voltage lives in the PHY
    } else {
        const uint16_t v = calibration ? result : pcie_phy_live(key, uhs2_phy_live(key, phy(key)));
        regs_.poke(kPhyLow, uint8_t(v));
        regs_.poke(kPhyHigh, uint8_t(v >> 8));
        journal_.add(sched_.now(), Access::phy_read, key, v);
    }
}

uint16_t Chip::phy(uint16_t reg) const
{
    auto it = phy_.find(reg);
    return it == phy_.end() ? 0 : it->second;
}

// Efuse: the control register takes its command in bits 7:6 (0x80 read, 0xC0
// program) and reads busy in bit 7 until the operation is done. Programming
// only sets bits (0 -> 1) and is counted; kc51 reads 16-bit words.
void Chip::efuse_command()
{
    const EfuseRegs& e = profile_.efuse;
    const uint8_t cmd = regs_.peek(e.ctrl) & 0xC0;
    const unsigned index = regs_.peek(e.index) & 0x3F;
    // kc53's programmable efuse and the efuse of kc41a and kc42a work only while
    // powered (0xFF78 bits 1:0 set): without power a read gives 0 and
    // programming burns nothing.
    if (e.needs_power && (regs_.peek(kEfusePower) & 0x03) != 0x03) {
        if (cmd != 0xC0)
            regs_.poke(e.data, 0);
        return;
    }
    if (cmd == 0xC0) {
        if (e.kind == EfuseKind::programmable) {
            efuse_[index] |= regs_.peek(e.prog);
            efuse_programs_++;
        }
        return;
    }
    if (profile_.chip == ChipId::kc51) {
        regs_.poke(e.data, efuse_[(2 * index) & 63]);
        regs_.poke(uint16_t(e.data + 1), efuse_[(2 * index + 1) & 63]);
    } else {
        regs_.poke(e.data, efuse_[index]);
    }
}

} // namespace hwsim::kc
