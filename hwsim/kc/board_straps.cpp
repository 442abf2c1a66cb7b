#include "board_straps.h"

#include <array>

namespace hwsim::kc {

namespace {

struct LaptopRow {
    ChipId chip;
    uint32_t d724, d814;
};

// Each chip's laptop straps: the fields its driver decodes set to what the chip's own
// defaults are (the all-ones codes that keep a clock as it is, both card classes, its ASPM
// value, the drive strengths and spread-spectrum depths it starts with, the UHS-II
// capability where the chip has it), and its runtime-D3 bit set: 0x814 bit 1 on kc31,
// kc31a and kc32, 0x814 bit 2 on the kc41 family and kc51, 0x724 bit 2 on kc61b. kc53
// takes its straps when 0x816 bits 1:0 hold 1 (its efuse blank) and keeps the permission
// in 0x814 bit 3 (which the driver copies to 0x81C).
// Defaults no strap expresses take the nearest value a board can strap:
// - kc61b: one depth field serves SD high speed and MMC 52 MHz; it takes the MMC depth (3;
//   the chip starts SD high speed at 1).
// - kc42, kc42a, kc51: one ASPM field gives the device's value (3) and the forced host
//   value (the chip starts that at 2; it counts only where the settings force the host's
//   ASPM).
// - kc42a: its 3.3 V drive bytes start at 0x94, which only kc42's strap table holds; code
//   3 gives 0x96.
// - kc51: its LUN field gives LUN mode 1 (the chip starts at 0), which only names the
//   Memory Stick LUN for the formatter marker: the LUN layout is chosen before the
//   straps are read.
constexpr std::array<LaptopRow, kChipCount> kLaptop{{
    {ChipId::kc61b, 0xECBFFF97, 0x00000000},
    {ChipId::kc31, 0xEEFFFF9A, 0x00000062},
    {ChipId::kc31a, 0xEEFFFF9A, 0x00000062},
    {ChipId::kc32, 0xEEFFFF9B, 0x00000062},
    {ChipId::kc53, 0xC0000000, 0x00010008},
    {ChipId::kc41, 0xEEFFFF9A, 0x00000065},
    {ChipId::kc41a, 0xEEFFFF9A, 0x00000065},
    {ChipId::kc42, 0xFEFFFF9A, 0x00000065},
    {ChipId::kc42a, 0xFEFFFF9A, 0x00000065},
    {ChipId::kc51, 0xFCFFFF9B, 0x00000065},
}};

} // namespace

BoardStraps desktop_straps(const Profile& profile) { return {profile.straps_724, profile.straps_814}; }

BoardStraps laptop_straps(const Profile& chip)
{
    if (!chip.xd)
        for (const LaptopRow& row : kLaptop)
            if (row.chip == chip.chip)
                return {row.d724, row.d814};
    return desktop_straps(chip);
}

} // namespace hwsim::kc
