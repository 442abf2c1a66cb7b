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
//
// Training (`uhs2_phy_trains`, checked as the link starts and as it wakes in a range):
// - kc41 family: the receiver runs on the calibration handed over into PHY 0x88 bits 9:6
//   (the result's bits 13:10 on kc41a and kc42a, 12:9 on the others) and PHY 0x90 bits
//   9:6 (the result's bits 7:4), on every chip that hands it over (kc41a, kc42, kc42a;
//   kc41 from IC version 3; kc41 before it runs on its fixed words). kc41a, kc42 and
//   kc42a also need the receiver enable of their patch, PHY 0x8B bit 3, which the block
//   reset clears; the same chips and kc41 from IC version 3 need the lane's idle
//   detector, PHY 0x9F bit 2 (kc41 clears it in the dormant state and sets it to wake).
// - kc51 (digital bank): the receiver's range select is on (register 0x44 bit 14 set; on
//   IC version 0 bit 15 clear). Ranges B, C and D need their receiver patch: register
//   0x4A = 0xA010 for B, 0xA011 with register 0x40 bits 12:10 all set for C and D (range
//   A is the PHY's base patch, which the others refine). Ranges C and D need the longer
//   electrical-idle timing of the host block: SD40_TEIDL_REC_MIN (0xEC44 bits 6:0) at
//   least 0x20 for C and 0x40 for D, SD40_TEIDL_GAP_MIN (0xEC43 bits 7:2) at least 0x10
//   and 0x20.
// A PHY that does not train answers STB.L and never synchronises.
#include "chip.h"
#include "uhs2_engine.h"

namespace hwsim::kc {

namespace {
constexpr uint8_t kPhyAutoK = 0x80, kPhyOobs = 0xA3, kPhyResultRead = 0x9D;
constexpr uint8_t kPhyCalibLane = 0x88, kPhyCalibEq = 0x90, kPhyRxEnable = 0x8B;
constexpr uint8_t kPhyIdleDetect = 0x9F;
constexpr uint16_t kPhyRxEnableBit = 0x0008, kPhyIdleDetectBit = 0x0004;
constexpr uint16_t kKc51PhyCalib = 0x4061; // bank 0x4000, register 0x41
constexpr uint16_t kKc51CalibDone = 0x2000;
// kc51 digital-bank registers (key 0x4000 | register + 0x20).
constexpr uint16_t kKc51RangeSel = 0x4064, kKc51RxBand = 0x406A, kKc51RxGain = 0x4060;
constexpr uint16_t kKc51RangeSelOn = 0x4000, kKc51RangeSelOffIc0 = 0x8000;
constexpr uint16_t kKc51BandB = 0xA010, kKc51BandCd = 0xA011, kKc51GainCd = 0x1C00;
constexpr uint16_t kTeidlRecMin = 0xEC44, kTeidlGapMin = 0xEC43;

// Bits 9:6 of a PHY word.
constexpr unsigned calib_field(unsigned v) { return v >> 6 & 0xF; }
} // namespace

bool Chip::uhs2_phy_trains(cards::Uhs2Range range) const
{
    using cards::Uhs2Range;
    const ChipId id = profile_.chip;
    if (profile_.phy == PhyCoding::kc51_banks) {
        const uint16_t sel = phy(kKc51RangeSel);
        if (ic_version() == 0 ? (sel & kKc51RangeSelOffIc0) != 0 : (sel & kKc51RangeSelOn) == 0)
            return false;
        const bool cd = range == Uhs2Range::C || range == Uhs2Range::D;
        if (range == Uhs2Range::B && phy(kKc51RxBand) != kKc51BandB)
            return false;
        if (cd && (phy(kKc51RxBand) != kKc51BandCd || (phy(kKc51RxGain) & kKc51GainCd) != kKc51GainCd))
            return false;
        if (!cd)
            return true;
        const unsigned rec = regs_.peek(kTeidlRecMin) & 0x7F, gap = regs_.peek(kTeidlGapMin) & 0xFC;
        return range == Uhs2Range::C ? rec >= 0x20 && gap >= 0x10 : rec >= 0x40 && gap >= 0x20;
    }
    if (!profile_.uhs2_phy.read_enable)
        return true;
    if (id != ChipId::kc41 && !(phy(uhs2_phy_key(kPhyRxEnable)) & kPhyRxEnableBit))
        return false;
    if (id == ChipId::kc41 && ic_version() < 3)
        return true;
    if (!(phy(uhs2_phy_key(kPhyIdleDetect)) & kPhyIdleDetectBit))
        return false;
    const unsigned shift = id == ChipId::kc41a || id == ChipId::kc42a ? 4 : 3;
    return calib_field(phy(uhs2_phy_key(kPhyCalibLane))) == calib_field(auto_k_ >> shift) &&
           calib_field(phy(uhs2_phy_key(kPhyCalibEq))) == (auto_k_ >> 4 & 0xF);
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

uint16_t Chip::uhs2_phy_live(uint16_t key, uint16_t stored) const
{
    if (profile_.phy != PhyCoding::kc51_banks || key != kKc51PhyCalib || !uhs2_)
        return stored;
    return uhs2_->clock_ready() ? uint16_t(stored | kKc51CalibDone) : uint16_t(stored & ~kKc51CalibDone);
}

} // namespace hwsim::kc
