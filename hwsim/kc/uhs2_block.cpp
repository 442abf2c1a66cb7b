// The UHS-II block of the kc41 family as it answers with no UHS-II card in the
// slot. The UHS-II engine is not modelled, so every card is one without
// UHS-II: the driver's UHS-II attempt fails at the link and falls back to the
// legacy bus.
//
// SD40_STATUS3 (0xEC30, read-only): while SD40_CTRL bit 0 starts the link
// (0x65) and bit 7 (block stopped) is clear, the data link state machine waits for the card's STB.L and reads 0x08
// (bits 7:3 = 1, clock ready bit 2 clear); otherwise it reads 0. The check for
// 0x20 fails, the clock-ready poll never sees bit 2 and the state machine never
// reaches idle (0x28).
//
// PHY calibration: the auto-K result (PHY 0x80) and the OOBS sample (PHY
// 0xA3) are read-only. They read the result while the profile's result-read
// enable bit of PHY 0x9D is set (bit 9 on kc41, bit 8 on the others) and 0
// otherwise. kc41a answers its UHS-II PHY registers 0x80..0xFF at 0x40..0x7F,
// where the driver's remap puts them.
#include "chip.h"

namespace hwsim::kc {

namespace {
constexpr uint8_t kLinkStart = 0x01, kBlockStopped = 0x80;
constexpr uint8_t kWaitingForStbL = 0x08;
constexpr uint8_t kPhyAutoK = 0x80, kPhyOobs = 0xA3, kPhyResultRead = 0x9D;
} // namespace

uint8_t Chip::uhs2_status3() const
{
    return (regs_.peek(kUhs2Control) & (kLinkStart | kBlockStopped)) == kLinkStart ? kWaitingForStbL : 0;
}

uint16_t Chip::uhs2_phy_key(uint8_t reg) const
{
    return profile_.phy == PhyCoding::kc41a_remap ? uint16_t((reg & 0x3F) | 0x40) : reg;
}

bool Chip::uhs2_phy_result(uint16_t key, uint16_t* value) const
{
    if (!profile_.uhs2_phy.read_enable)
        return false;
    uint16_t result;
    if (key == uhs2_phy_key(kPhyAutoK))
        result = auto_k_;
    else if (key == uhs2_phy_key(kPhyOobs))
        result = oobs_sample_;
    else
        return false;
    *value = phy(uhs2_phy_key(kPhyResultRead)) & profile_.uhs2_phy.read_enable ? result : 0;
    return true;
}

} // namespace hwsim::kc
