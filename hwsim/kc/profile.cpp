#include "profile.h"

namespace hwsim::kc {

namespace {

constexpr EfuseRegs kNoEfuse{};
constexpr EfuseRegs kEfuseCopy41{EfuseKind::read_only, 0xFC32, 0xFC33, 0xFC35, 0, true};
constexpr EfuseRegs kEfuse53{EfuseKind::programmable, 0xFC30, 0xFC31, 0xFC34, 0xFC32, true};
constexpr EfuseRegs kEfuse51{EfuseKind::read_only, 0xFC30, 0xFC31, 0xFC34, 0};

constexpr RegCond kNone{};
constexpr RegCond kFC00b0{0xFC00, 0x01, 0x01};

// Slot power as each family's power-on sequence leaves it.
constexpr std::array<RegCond, 2> kCorePower{{{0xFD50, 0x03, 0x00}, {0xFE75, 0x06, 0x06}}};
// kc61b: CARD_PWR_CTL bits 3:0 all on (the stepped sequence ends at 0) with the
// card power switch 0xFC1E bits 1:0 closed (0).
constexpr std::array<RegCond, 2> k61Power{{{0xFD50, 0x0F, 0x00}, {0xFC1E, 0x03, 0x00}}};
// kc32/kc53: the card switch 0xFD71 bit 0 and the stepped supply 0xFF70 bits 1:0.
constexpr std::array<RegCond, 2> k32Power{{{0xFF70, 0x03, 0x03}, {0xFD71, 0x01, 0x01}}};
constexpr std::array<RegCond, 2> k53Power{{{0xFF70, 0x03, 0x01}, {0xFD71, 0x01, 0x01}}};
// kc51: the SD supply (0xFF73 bit 3 set; on IC version 0 CARD_PWR_CTL bit 0 clear) behind
// the regulator (0xFF71 bit 3). The pads' bank supply 0xFF70 bits 6:4 is 3.3 V at 7 (its
// reset value) and 1.8 V otherwise. 0xFE5E strap bit 1 selects the efuse autoload path.
// The second OCP status (0xFD8A) has its own control (0xFD89). Its UHS-II host is of PHY
// revision 2 (host PHY capabilities 0xE008 bit 4: ranges C and D) with an N_EIDL
// recovery/gap of 1 (0xE00D bits 3:0).
constexpr std::array<RegCond, 2> k51Power{{{0xFF73, 0x08, 0x08}, {0xFF71, 0x08, 0x08}}};
constexpr std::array<RegCond, 2> k51PowerIc0{{{0xFD50, 0x01, 0x00}, {0xFF71, 0x08, 0x08}}};
constexpr RegCond k51Bank{0xFF70, 0x70, 0x70};
constexpr RegBehaviour kRegs51[] = {
    {.addr = 0xFE5E, .readonly = 0xFF, .reset = 0x02}, {.addr = 0xFD89, .busy = 0x03}, {.addr = 0xFE2C},
    {.addr = 0xE008, .reset = 0x10}, {.addr = 0xE00D, .reset = 0x01}, {.addr = 0xFEBF, .busy = 0xC0}};

constexpr Profile kc51_profile(Profile p)
{
    p.pad_3v3 = k51Bank;
    p.slot_power_ic0 = k51PowerIc0;
    p.thermal_ic0 = {0xFC1F, 0x10, 0x10};
    p.ocp_clear2 = 0xFD89;
    p.dma_cfg_stop = false;
    p.dma_error_reset = 0xFEBF;
    p.regs = {kRegs51, {}};
    return p;
}

// Straps: 0x724 bit 24 set means "ignore the hardware settings" (kc32 and the
// older chips). kc53 decides by its efuse instead: blank (validity 0) with
// 0x816 bits 1:0 = 0 takes no strap at all.
constexpr uint32_t kStraps724 = 0x01000000;

// Pad supply selects, at their 3.3 V value after reset: kc32/kc53 0xFF71 bits
// 6:4, kc42 0xFF78 bits 2:0, kc42a 0xFF71 bits 2:0.
constexpr RegCond kFF71Supply{0xFF71, 0x70, 0x70};
constexpr RegCond kc42Supply{0xFF78, 0x07, 0x07};
constexpr RegCond kc42aSupply{0xFF71, 0x07, 0x07};

// The kc41 family (kc41, kc41a, kc42, kc42a). Beside the core power switch the
// slot is powered by CARD_PWR_CTL bits 3:0 all on (the sequence for UHS-II
// cards and 1.8 V MMC, which leaves 0xFE75 at 2). OCP control 0xFD6A clears
// the SD (bits 1:0) and Memory Stick (bits 5:4) status, and detection is
// gated. 0xFD66 bit 4 is the class-2 card (never present), SD40_STATUS3
// (0xEC30) is the UHS-II block's state (uhs2_block.cpp), 0xFE5E holds the
// efuse-path strap (bit 1, kc41a and kc42a) and on kc42 bit 3 (the Memory
// Stick 8-bit bus). kc41a and kc42a power their efuse at power-up (0xFF78 bits
// 1:0 = 3) with "not copied yet" (bit 3) clear.
constexpr std::array<RegCond, 2> k41PowerAlt{{{0xFD50, 0x0F, 0x00}, kNone}};
constexpr RegBehaviour kRegs41Family[] = {
    {.addr = 0xFD6A, .busy = 0x33}, {.addr = 0xFD66, .readonly = 0x10}, {.addr = 0xEC30, .readonly = 0xFF}};
constexpr RegBehaviour kRegs41[] = {{.addr = 0xFE5E, .readonly = 0xFF}};
constexpr RegBehaviour kRegs41a[] = {{.addr = 0xFE5E, .readonly = 0xFF, .reset = 0x02}, {.addr = 0xFF78, .reset = 0x03}};
constexpr RegBehaviour kRegs42[] = {{.addr = 0xFE5E, .readonly = 0xFF, .reset = 0x08}};
constexpr RegBehaviour kRegs42a[] = {{.addr = 0xFE5E, .readonly = 0xFF, .reset = 0x02}, {.addr = 0xFF78, .reset = 0x03}};

// kc61b. 0xFC1E holds the card power switch (bits 1:0, 2 open after reset) and
// the SD pad bank (mask 0x74: 0x74, the reset value, is 3.3 V, any other level
// 1.8 V). 0xFD51 bit 1 is the package-mode strap (set: the package whose pulls
// sit at 0xFD61/0xFD62/0xFD65). Over-current detection is gated like the kc41
// family's, with the controls at 0xFC15 (bits 3:2 enable, 1:0 clear) and the
// status at 0xFC16. Its synthesiser gives 5/4 x (N + 2) MHz.
constexpr RegBehaviour kRegs61b[] = {{.addr = 0xFC1E, .reset = 0x76}, {.addr = 0xFD51, .readonly = 0xFF, .reset = 0x02}};

constexpr Profile kc61b_personality(Profile p)
{
    p.pad_3v3 = {0xFC1E, 0x74, 0x74};
    p.ssc_scale_x4 = 5;
    p.ocp_gated = true;
    p.regs = {kRegs61b, {}};
    return p;
}

// kc31 and kc31a: ASPM is off while data moves, and the port cannot read 0xFD66 while the
// link leaves L1. Over-current detection is gated; both sides share one card supply, so
// 0xFD6A bits 3:2 enable it for both; 0xFD6D bits 2:0 hold the threshold, 0xFD6C the glitch
// filter.
constexpr Profile kc31_personality(Profile p)
{
    p.aspm_off_for_io = true;
    p.l1_exit_unreadable = 0xFD66;
    p.ocp_gated = true;
    p.ocp_detect = {.ms_enable = 0x0C, .threshold = 0xFD6D, .threshold_mask = 0x07, .glitch = 0xFD6C};
    return p;
}

// kc32 and kc53: ASPM is off while data moves. Over-current detection is gated by 0xFD6A
// bits 3:2 and 0xFF72 bits 1 and 4; 0xFF72 bits 7:5 hold the threshold, 0xFD6C the glitch
// filter.
constexpr Profile kc32_personality(Profile p)
{
    p.aspm_off_for_io = true;
    p.ocp_gated = true;
    p.ocp_detect = {.ms_enable = 0x0C, .enable = {0xFF72, 0x12, 0x12}, .threshold = 0xFF72, .threshold_mask = 0xE0,
                    .glitch = 0xFD6C};
    return p;
}

constexpr Profile kc41_family(Profile p, std::span<const RegBehaviour> regs, uint16_t phy_read_enable,
                              RegCond pad_3v3 = {})
{
    p.slot_power_alt = k41PowerAlt;
    p.ocp_clear_bits = 0x33;
    p.ocp_gated = true;
    p.uhs2_phy.read_enable = phy_read_enable;
    p.regs = {kRegs41Family, regs};
    p.pad_3v3 = pad_3v3;
    return p;
}

constexpr std::array<Profile, kChipCount> kProfiles{{
    // chip          name     ic  adma2           adma3  uhs2   ms     phy                    efuse         thermal                ocp status        clear   slot power  power-down          724         814 l1ss   ltr    ssc pad             phase  express
    kc61b_personality({ChipId::kc61b, "kc61b", 0, Adma2Layout::B, false, false, true,  PhyCoding::standard,    kNoEfuse,     kNone,                 {0xFC16, 0},      0xFC15, k61Power,   kFC00b0,            kStraps724, 0, 0x180, 0}),
    kc31_personality({ChipId::kc31,  "kc31",  0, Adma2Layout::B, false, false, true,  PhyCoding::standard,    kNoEfuse,     kNone,                 {0xFD6E, 0},      0xFD6A, kCorePower, kFC00b0,            kStraps724, 0, 0x160, 0x154}),
    kc31_personality({ChipId::kc31a, "kc31a", 0, Adma2Layout::B, false, false, true,  PhyCoding::standard,    kNoEfuse,     {0xFC1F, 0x04, 0x04},  {0xFD6E, 0},      0xFD6A, kCorePower, kFC00b0,            kStraps724, 0, 0x160, 0x154}),
    kc32_personality({ChipId::kc32,  "kc32",  1, Adma2Layout::A, true,  false, false, PhyCoding::standard,    kNoEfuse,     {0xFC1F, 0x04, 0x04},  {0xFD6E, 0},      0xFD6A, k32Power,   kFC00b0,            kStraps724, 0, 0x160, 0x154, 8, kFF71Supply, true, false}),
    kc32_personality({ChipId::kc53,  "kc53",  3, Adma2Layout::A, true,  false, false, PhyCoding::standard,    kEfuse53,     {0xFC1F, 0x04, 0x04},  {0xFD6E, 0},      0xFD6A, k53Power,   {0xFF60, 0x01, 0x01}, kStraps724, 0, 0x160, 0x154, 8, kFF71Supply, true, true}),
    kc41_family({ChipId::kc41,  "kc41",  0, Adma2Layout::B, false, true,  true,  PhyCoding::standard,    kNoEfuse,     kNone,                 {0xFD6E, 0},      0xFD6A, kCorePower, kFC00b0,            kStraps724, 0, 0x168, 0x15C}, kRegs41, 0x0200),
    kc41_family({ChipId::kc41a, "kc41a", 0, Adma2Layout::B, false, true,  true,  PhyCoding::kc41a_remap, kEfuseCopy41, kNone,                 {0xFD6E, 0},      0xFD6A, kCorePower, kFC00b0,            kStraps724, 0, 0x160, 0x154}, kRegs41a, 0x0100),
    kc41_family({ChipId::kc42,  "kc42",  0, Adma2Layout::B, false, true,  true,  PhyCoding::standard,    kNoEfuse,     {0xFC1F, 0x10, 0x10},  {0xFD6E, 0},      0xFD6A, kCorePower, kFC00b0,            kStraps724, 0, 0x168, 0x15C}, kRegs42, 0x0100, kc42Supply),
    kc41_family({ChipId::kc42a, "kc42a", 0, Adma2Layout::B, false, true,  true,  PhyCoding::standard,    kEfuseCopy41, {0xFC1F, 0x10, 0x10},  {0xFD6E, 0},      0xFD6A, kCorePower, kFC00b0,            kStraps724, 0, 0x168, 0x15C}, kRegs42a, 0x0100, kc42aSupply),
    kc51_profile({ChipId::kc51,  "kc51",  3, Adma2Layout::A, true,  true,  true,  PhyCoding::kc51_banks,  kEfuse51,     {0xFC21, 0x08, 0x08},  {0xFD6E, 0xFD8A}, 0xFD6A, k51Power,   kFC00b0,            kStraps724, 0, 0x178, 0x16C}),
}};

} // namespace

const Profile& profile(ChipId chip) { return kProfiles[size_t(chip)]; }
const std::array<Profile, kChipCount>& all_profiles() { return kProfiles; }

Profile with_xd_slot(ChipId chip)
{
    Profile p = profile(chip);
    p.xd = true;
    return p;
}

} // namespace hwsim::kc
