#include "profile.h"

namespace hwsim::kc {

namespace {

constexpr EfuseRegs kNoEfuse{};
constexpr EfuseRegs kEfuseCopy41{EfuseKind::read_only, 0xFC32, 0xFC33, 0xFC35, 0};
constexpr EfuseRegs kEfuse53{EfuseKind::programmable, 0xFC30, 0xFC31, 0xFC34, 0xFC32};
constexpr EfuseRegs kEfuse51{EfuseKind::read_only, 0xFC30, 0xFC31, 0xFC34, 0};

constexpr RegCond kNone{};
constexpr RegCond kFC00b0{0xFC00, 0x01, 0x01};

// Slot power as each family's power-on sequence leaves it.
constexpr std::array<RegCond, 2> kCorePower{{{0xFD50, 0x03, 0x00}, {0xFE75, 0x06, 0x06}}};
constexpr std::array<RegCond, 2> k61Power{{{0xFD50, 0x0F, 0x00}, kNone}};
// kc32/kc53: the card switch 0xFD71 bit 0 and the stepped supply 0xFF70 bits 1:0.
constexpr std::array<RegCond, 2> k32Power{{{0xFF70, 0x03, 0x03}, {0xFD71, 0x01, 0x01}}};
constexpr std::array<RegCond, 2> k53Power{{{0xFF70, 0x03, 0x01}, {0xFD71, 0x01, 0x01}}};
constexpr std::array<RegCond, 2> k51Power{{{0xFF73, 0x08, 0x08}, kNone}};

// Straps: 0x724 bit 24 set means "ignore the hardware settings" (kc32 and the
// older chips). kc53 decides by its efuse instead: blank (validity 0) with
// 0x816 bits 1:0 = 0 takes no strap at all.
constexpr uint32_t kStraps724 = 0x01000000;

constexpr std::array<Profile, kChipCount> kProfiles{{
    // chip          name     ic  adma2           adma3  uhs2   ms     phy                    efuse         thermal                ocp status        clear   slot power  power-down          724         814 l1ss   ltr    ssc pad             phase  express
    {ChipId::kc61b, "kc61b", 0, Adma2Layout::B, false, false, true,  PhyCoding::standard,    kNoEfuse,     kNone,                 {0xFC16, 0},      0xFC15, k61Power,   kFC00b0,            kStraps724, 0, 0x180, 0},
    {ChipId::kc31,  "kc31",  0, Adma2Layout::B, false, false, true,  PhyCoding::standard,    kNoEfuse,     kNone,                 {0xFD6E, 0},      0xFD6A, kCorePower, kFC00b0,            kStraps724, 0, 0x160, 0x154},
    {ChipId::kc31a, "kc31a", 0, Adma2Layout::B, false, false, true,  PhyCoding::standard,    kNoEfuse,     {0xFC1F, 0x04, 0x04},  {0xFD6E, 0},      0xFD6A, kCorePower, kFC00b0,            kStraps724, 0, 0x160, 0x154},
    {ChipId::kc32,  "kc32",  1, Adma2Layout::A, true,  false, false, PhyCoding::standard,    kNoEfuse,     {0xFC1F, 0x04, 0x04},  {0xFD6E, 0},      0xFD6A, k32Power,   kFC00b0,            kStraps724, 0, 0x160, 0x154, 2, PadLevel::ff71, true, false},
    {ChipId::kc53,  "kc53",  3, Adma2Layout::A, true,  false, false, PhyCoding::standard,    kEfuse53,     {0xFC1F, 0x04, 0x04},  {0xFD6E, 0},      0xFD6A, k53Power,   {0xFF60, 0x01, 0x01}, kStraps724, 0, 0x160, 0x154, 2, PadLevel::ff71, true, true},
    {ChipId::kc41,  "kc41",  0, Adma2Layout::B, false, true,  true,  PhyCoding::standard,    kNoEfuse,     kNone,                 {0xFD6E, 0},      0xFD6A, kCorePower, kFC00b0,            kStraps724, 0, 0x168, 0x15C},
    {ChipId::kc41a, "kc41a", 0, Adma2Layout::B, false, true,  true,  PhyCoding::kc41a_remap, kEfuseCopy41, kNone,                 {0xFD6E, 0},      0xFD6A, kCorePower, kFC00b0,            kStraps724, 0, 0x160, 0x154},
    {ChipId::kc42,  "kc42",  0, Adma2Layout::B, false, true,  true,  PhyCoding::standard,    kNoEfuse,     {0xFC1F, 0x10, 0x10},  {0xFD6E, 0},      0xFD6A, kCorePower, kFC00b0,            kStraps724, 0, 0x168, 0x15C},
    {ChipId::kc42a, "kc42a", 0, Adma2Layout::B, false, true,  true,  PhyCoding::standard,    kEfuseCopy41, {0xFC1F, 0x10, 0x10},  {0xFD6E, 0},      0xFD6A, kCorePower, kFC00b0,            kStraps724, 0, 0x168, 0x15C},
    {ChipId::kc51,  "kc51",  3, Adma2Layout::A, true,  true,  true,  PhyCoding::kc51_banks,  kEfuse51,     {0xFC21, 0x08, 0x08},  {0xFD6E, 0xFD8A}, 0xFD6A, k51Power,   kFC00b0,            kStraps724, 0, 0x178, 0x16C},
}};

} // namespace

const Profile& profile(ChipId chip) { return kProfiles[size_t(chip)]; }
const std::array<Profile, kChipCount>& all_profiles() { return kProfiles; }

} // namespace hwsim::kc
