// The UHS-II PHY of the kc41 family and kc51 (the block itself is uhs2_engine.cpp).
//
// PHY calibration: the auto-K result (PHY 0x80) and the OOBS sample (PHY
// 0xA3) are read-only. They read the result while the profile's result-read
// enable bit of PHY 0x9D is set (bit 9 on kc41, bit 8 on the others) and 0
// otherwise. kc41a answers its UHS-II PHY registers 0x80..0xFF at 0x40..0x7F,
// where the driver's remap puts them.
//
// kc51: the PHY calibrates while the link clock runs; bit 13 of its digital-bank register
// 0x41 (key 0x4061) reads set from the link's start until the block stops it, the rest of
// the register is storage. Its other calibration results are storage.
#include "chip.h"
#include "uhs2_engine.h"

namespace hwsim::kc {

namespace {
constexpr uint8_t kPhyAutoK = 0x80, kPhyOobs = 0xA3, kPhyResultRead = 0x9D;
constexpr uint16_t kKc51PhyCalib = 0x4061; // bank 0x4000, register 0x41
constexpr uint16_t kKc51CalibDone = 0x2000;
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

uint16_t Chip::uhs2_phy_live(uint16_t key, uint16_t stored) const
{
    if (profile_.phy != PhyCoding::kc51_banks || key != kKc51PhyCalib || !uhs2_)
        return stored;
    return uhs2_->clock_ready() ? uint16_t(stored | kKc51CalibDone) : uint16_t(stored & ~kKc51CalibDone);
}

} // namespace hwsim::kc
