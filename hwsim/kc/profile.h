// Per-chip profiles of the ten kc chips: the data that makes one register-level
// model behave as each chip (IC version, straps, register personality,
// configuration layout, which engines exist). One row per chip in profile.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "hwsim/register_bank.h"
#include "layouts.h"

namespace hwsim::kc {

enum class ChipId : uint8_t { kc61b, kc31, kc31a, kc32, kc53, kc41, kc41a, kc42, kc42a, kc51 };
constexpr size_t kChipCount = 10;

enum class PhyCoding : uint8_t { standard, kc41a_remap, kc51_banks };
enum class EfuseKind : uint8_t { none, read_only, programmable };

// One register condition: (reg & mask) == value.
struct RegCond {
    uint16_t reg = 0;
    uint8_t mask = 0;
    uint8_t value = 0;
};

inline bool holds(const RegisterBank& r, const RegCond& c) { return c.mask == 0 || (r.peek(c.reg) & c.mask) == c.value; }

struct EfuseRegs {
    EfuseKind kind = EfuseKind::none;
    uint16_t ctrl = 0;  // bit 7 busy; programming is bit 7 | bit 0
    uint16_t index = 0; // byte index
    uint16_t data = 0;  // read data
    uint16_t prog = 0;  // program data (programmable kind)
    // Reads and programming work only while 0xFF78 bits 1:0 power the efuse.
    bool needs_power = false;
};

// The UHS-II block's PHY calibration (kc41 family): results that read back only
// while the result-read enable bit of PHY 0x9D is set.
struct Uhs2Phy {
    uint16_t read_enable = 0; // PHY 0x9D bit (0: no such block)
};

// What gated over-current detection needs beyond the slot, the OCP circuit and the
// control register's SD enable (ocp.cpp).
struct OcpDetect {
    uint8_t ms_enable = 0xC0;  // control register bits that enable the Memory Stick side
    RegCond enable = {};       // a second enable (mask 0: none)
    uint16_t threshold = 0;    // register with the threshold code (0: any current trips)
    uint8_t threshold_mask = 0;
    uint16_t glitch = 0;       // register whose bits 3:0 set the glitch filter (0: none)
};

struct Profile {
    ChipId chip;
    std::string_view name;
    uint8_t ic_version;      // 0xFE90 bits 3:0
    Adma2Layout adma2;
    bool adma3;              // ADMA3 chains, task list, hardware CMD13
    bool uhs2;               // a UHS-II block exists (uhs2_engine.h)
    bool ms;                 // a Memory Stick slot exists (engine not modelled yet)
    PhyCoding phy;
    EfuseRegs efuse;
    RegCond thermal;         // GPIO input: bit set = normal, clear = hot (mask 0: none)
    std::array<uint16_t, 2> ocp_status; // OCP status registers (0: none)
    uint16_t ocp_clear;      // writing bits 1:0 of it clears the OCP status
    std::array<RegCond, 2> slot_power; // all must hold for the SD slot to be powered
    RegCond chip_power_down; // set = the card side of the chip is powered down
    uint32_t straps_724;     // configuration dword 0x724
    uint32_t straps_814;     // configuration dword 0x814
    uint16_t l1ss_ctrl1;     // L1 PM substates control 1 in configuration space
    uint16_t ltr_max;        // LTR max latency in configuration space (0: none)
    // The spread-spectrum synthesiser gives ssc_scale_x4 / 4 x (N + 2) MHz before its divider.
    uint8_t ssc_scale_x4 = 4;
    // The SD pads signal at 3.3 V while this holds and at 1.8 V otherwise (a
    // regulator select, reset to its 3.3 V value). Mask 0: PHY 0x08 bits 9:6
    // decide instead (a code other than 0 and 0xF is 1.8 V).
    RegCond pad_3v3 = {};
    // The DDR200 SD block: phase status 0xFC2C/0xFC2D beside the phase registers
    // 0xFC2A/0xFC2B, and the DDR200 settings 0xFF6E/0xFF6F.
    bool ddr200_block = false;
    // SD Express: test-mode pins 0xFF50, firmware status 0xFF56, SMBus clock
    // 0xFC33, the hand-over controls 0xFF54/0xFF55.
    bool express = false;
    // A second way to power the slot: all of these hold (mask 0 everywhere: none).
    std::array<RegCond, 2> slot_power_alt = {};
    // OCP control bits that clear the status: 0x03 SD (and everything on chips
    // without a Memory Stick clear), 0x30 Memory Stick.
    uint8_t ocp_clear_bits = 0x03;
    // Detection is gated: an over-current latches only while the slot is powered,
    // the OCP circuit is powered (0xFC00 bit 1 clear) and the control register
    // enables detection (bits 3:2 SD, ocp_detect.ms_enable Memory Stick), with
    // ocp_detect's further conditions.
    bool ocp_gated = false;
    OcpDetect ocp_detect = {};
    Uhs2Phy uhs2_phy = {};
    // kc51: IC version 0 differs from the later ones in the SD supply switch and the
    // thermal input. With a mask set, these replace slot_power / thermal while the chip
    // reads IC version 0 (the IC-0 input bit is storage on the later versions: a read
    // shows the input only while the chip is IC version 0).
    std::array<RegCond, 2> slot_power_ic0 = {};
    RegCond thermal_ic0 = {};
    // A second OCP control (kc51 0xFD89): its bits 1:0 clear ocp_status[1] alone, and the
    // first control's clear then leaves that register alone.
    uint16_t ocp_clear2 = 0;
    // 0xFE2C bit 7 stops the DMA (kc51: bits 7:4 hold the UHS-II transfer-size code, and
    // its engines reset through 0xFEBF instead).
    bool dma_cfg_stop = true;
    // kc51: a DMA transfer that ends with an error halts the DMA engine until this
    // register's reset bits are written 1 (DmaEngine::kResetPlain, kResetChain; 0: the
    // engine never halts).
    uint16_t dma_error_reset = 0;
    // An xD slot (xd_slot.h). No shipped chip has one: only `with_xd_slot` turns it on.
    bool xd = false;
    // The driver must keep ASPM off while it moves data: a transfer that starts while the
    // link may enter L0s or L1 is counted (Chip::transfers_started_with_aspm).
    bool aspm_off_for_io = false;
    // A register the port cannot read while the link leaves L1 (0: none).
    uint16_t l1_exit_unreadable = 0;
    // Registers of this chip's personality beyond the common ones: its family's,
    // then its own.
    std::array<std::span<const RegBehaviour>, 2> regs = {};
};

const Profile& profile(ChipId chip);
// The chip's profile with the xD slot on: a test chip, for driving the xD road end to end.
Profile with_xd_slot(ChipId chip);
const std::array<Profile, kChipCount>& all_profiles();

} // namespace hwsim::kc
