// The UHS-II PHY of the kc41 family (the block itself is uhs2_engine.cpp).
//
// PHY calibration: the auto-K result (PHY 0x80) and the OOBS sample (PHY
// 0xA3) are read-only. They read the result while the profile's result-read
// enable bit of PHY 0x9D is set (bit 9 on kc41, bit 8 on the others) and 0
// otherwise. kc41a answers its UHS-II PHY registers 0x80..0xFF at 0x40..0x7F,
// where the driver's remap puts them.
#include "chip.h"

namespace hwsim::kc {

namespace {
constexpr uint8_t kPhyAutoK = 0x80, kPhyOobs = 0xA3, kPhyResultRead = 0x9D;
} // namespace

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
