// The PCI Express PHY's own calibration on kc42 and kc41a (rule 41 of the README).
//
// kc42: PHY 0x1F bits 8:5 read the PHY's auto-K result (read-only; the rest of the
// register is storage). From IC version 3 the link trains above 2.5 GT/s only once the
// chip has the result in 0xFF74 (bits 3:0, with bit 7 marking it loaded): without it a
// retrain ends at 2.5 GT/s. Earlier versions run on their fixed setting.
//
// kc41a: 0xFE92 bits 4:1 read the OOBS detector's calibration while it runs (0xFD57 bit
// 1 set, PHY 0x04 bit 15 set and PHY 0x10 = 0x03A4) and 0 otherwise; the rest of the
// register reads as stored.
#include "chip.h"

namespace hwsim::kc {

namespace {

constexpr uint16_t kPcieAutoKPhy = 0x1F, kPcieAutoKField = 0x01E0;
constexpr uint16_t kPcieAutoKReg = 0xFF74;
constexpr uint8_t kPcieAutoKLoaded = 0x80;
constexpr uint16_t kOobsRun = 0xFD57, kOobsRunPhyEnable = 0x04, kOobsRunPhyMode = 0x10;
constexpr uint16_t kOobsRunMode = 0x03A4;

} // namespace

uint16_t Chip::pcie_phy_live(uint16_t key, uint16_t stored) const
{
    if (profile_.chip != ChipId::kc42 || key != kPcieAutoKPhy)
        return stored;
    return uint16_t((stored & ~kPcieAutoKField) | pcie_auto_k_ << 5);
}

uint8_t Chip::oobs_calibration_live(uint8_t stored) const
{
    const bool running = (regs_.peek(kOobsRun) & 0x02) && (phy(kOobsRunPhyEnable) & 0x8000) &&
                         phy(kOobsRunPhyMode) == kOobsRunMode;
    return uint8_t((stored & ~0x1E) | (running ? pcie_oobs_k_ << 1 : 0));
}

bool Chip::pcie_link_calibrated() const
{
    if (profile_.chip != ChipId::kc42 || ic_version() < 3)
        return true;
    const uint8_t loaded = regs_.peek(kPcieAutoKReg);
    return (loaded & kPcieAutoKLoaded) && (loaded & 0x0F) == pcie_auto_k_;
}

} // namespace hwsim::kc
