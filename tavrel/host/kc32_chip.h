// What the files of the kc32/kc53 module share: which of the two chips a context drives,
// the chip registers the module names, and the steps one file of the module calls in
// another. kc53 is a kc32 derivative with SD Express and an efuse; it runs the kc32 code
// except where a routine says otherwise.
//
// Results follow the core: 0 success, 1 a failed step (its location is in the failure
// ring), -5 from `init` when the chip could not be initialised.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;
struct srb;

bool kc32_is_kc53(const cr* cr);

// Chip registers of both chips.
constexpr USHORT KC32_REG_CHIP_PWR = 0xFC00;  // bit 0 card side powered down (kc32)
constexpr USHORT KC53_REG_CHIP_PWR = 0xFF60;  // the same bit on kc53
constexpr USHORT KC32_REG_CLK_CTL = 0xFC02;   // bit 0 held while the clock or a phase changes
constexpr USHORT KC32_REG_CLK_DIV = 0xFC03;   // divider << 4 | MCU count
constexpr USHORT KC32_REG_SSC_DIV_N = 0xFC0F;
constexpr USHORT KC32_REG_SSC_CTL1 = 0xFC11;  // bit 7 releases the SSC divider
constexpr USHORT KC32_REG_SSC_CTL2 = 0xFC12;  // bits 2:0 SSC depth
constexpr USHORT KC32_REG_GPIO = 0xFC1F;
constexpr UCHAR KC32_GPIO_THERMAL = 0x04;     // thermal input (low = hot)
constexpr USHORT KC32_REG_VPCLK0 = 0xFC2A;    // TX phase in bits 4:0
constexpr USHORT KC32_REG_VPCLK1 = 0xFC2B;    // RX phase in bits 4:0
constexpr USHORT KC32_REG_SD_CFG1 = 0xFDA0;
constexpr USHORT KC32_REG_ASPM_FORCE_CTL = 0xFE57;
constexpr USHORT KC32_REG_LINK_STATE = 0xFE7A; // 0x11: link in L0, ASPM idle
constexpr USHORT KC32_REG_IC_VERSION = 0xFE90;
constexpr USHORT KC32_REG_RTD3_MARKER = 0xFF2C; // bit 0: the scratch copy of the configuration is valid
constexpr USHORT KC32_REG_CLKREQ = 0xFF03;    // bit 7 CLKREQ forced low
constexpr USHORT KC32_REG_DDR200_AV12_A = 0xFF6E; // bits 3:1 DDR200 1.2 V setting
constexpr USHORT KC32_REG_DDR200_AV12_B = 0xFF6F; // bits 6:4 the same setting
constexpr USHORT KC32_REG_CARD_PWR = 0xFF70;  // bits 0-1 stepped on, bit 3 last
constexpr USHORT KC32_REG_PAD_SUPPLY = 0xFF71; // bits 6:4 SD pad supply select
constexpr USHORT KC32_REG_OCP_SETUP = 0xFF72;
constexpr USHORT KC32_REG_CARD_SUPPLY = 0xFF73; // bits 3:1 card supply level
constexpr USHORT KC32_REG_WAKE_CD = 0xFF7C;
constexpr USHORT KC32_REG_WAKE = 0xFF7E;      // bit 0 wake enable, bit 4 power-down mark
constexpr USHORT KC32_REG_OCP_CTL = 0xFD6A;
constexpr USHORT KC32_REG_OCP_GLITCH = 0xFD6C;
constexpr USHORT KC32_REG_SD_PULL_1 = 0xFD61;
constexpr USHORT KC32_REG_SD_PULL_2 = 0xFD62;
constexpr USHORT KC32_REG_SD_ENGINE = 0xFD54;  // mask 0x44: stop the engine, clear its error
constexpr USHORT KC32_REG_ENGINE_RESET = 0xFEBF; // bits 7:6
constexpr USHORT KC53_REG_TEST_MODE = 0xFF50;  // bit 0 SD Express test mode, bit 5 EA mode
constexpr USHORT KC53_REG_FW_STATUS = 0xFF56;  // bit 7 SD Express not available / link failed
constexpr USHORT KC32_HOST_MISC = 0x1C;        // host register ORed with reg_0xfe1c

// patch_flags bit 1 (registry "Kc53EfuseProgramEnable" = 1): kc53 may burn its blank efuse.
constexpr ULONG PATCH_FLAG_KC53_EFUSE_PROGRAM = 1u << 1;

// Results of the SD protocol hooks.
constexpr int KC53_SD_EXPRESS = 11; // the card went to PCI Express

// --- initialisation (kc32_init.cpp, kc32_straps.cpp, kc53_straps.cpp, kc32_reset.cpp) ---
void kc32_init_options(cr* cr);
void kc53_init_options(cr* cr);
int kc32_init(cr* cr);
int kc32_init_cr(cr* cr);
int kc32_init_from_hw(cr* cr);
int kc53_init_from_hw(cr* cr);
int kc32_reset_cr(cr* cr);
// Device Link Control ASPM bits; 0, or 1 with a failure-ring entry.
int kc32_link_control(cr* cr, UCHAR mask, UCHAR value);

// --- power (kc32_power.cpp) ---
int kc32_after_pwron(cr* cr);
void kc32_pm_full_on(cr* cr);
int kc32_force_power_on(cr* cr, UCHAR mask);
int kc32_force_power_down(cr* cr, UCHAR mask);
void kc32_enable_aspm(cr* cr);
void kc32_disable_aspm(cr* cr);
void kc32_before_power_down(cr* cr, int pm_stat);
void kc32_set_l1off_cfg_sub_D0(cr* cr, int active);

// --- card power, OCP and SD hooks (kc32_card.cpp) ---
void kc32_init_ocp(cr* cr);
void kc32_enable_ocp(cr* cr);
void kc32_disable_ocp(cr* cr);
// The polling pass's over-current handling on the SD status bits alone (1-2): the chips
// have no Memory Stick slot. The status clear is the core's own pulse.
void kc32_process_ocp(cr* cr);
int kc32_poweron_card(cr* cr, int card_class);
int kc32_poweroff_card(cr* cr);
int kc32_sd_init_power(cr* cr);
int kc32_sd_change_bank_voltage(cr* cr, int type);
void kc32_sd_clear_error(cr* cr);
int kc32_release_sd_card(cr* cr, card* card);
// The stop word written to the host command and data control registers, each followed by
// a full barrier: both engines halt (kc32, kc53, kc51).
void kc32_engine_stop(cr* cr);
int kc53_sd_prepare_reset(cr* cr, card* card);
// The SD Express hand-over steps (relink, CLKREQ, SS, interrupts, Express control).
void kc53_hand_over(cr* cr, card* card);

// --- data path (kc32_rw.cpp) ---
int kc32_fill_dma_cmd(cr* cr, ULONG length, UCHAR pack_size, int direction);
int kc32_sd_prepare_read(card* card, srb* srb);
int kc32_sd_prepare_write(card* card, srb* srb);
int kc32_sd_prepare_rw_sequential(card* card, srb* srb);
int kc32_sd_stop_sequential(card* card, cr* cr);
// Announces a batch of command-queue tasks: an ADMA3 chain and the parallel new-task list.
int kc32_sd_card_queuing_transaction_multi(const LONG* dirs, card* card, const UCHAR* ids, const ULONGLONG* lbas,
                                           const USHORT* counts, UCHAR count);
void kc32_stop_cmd(cr* cr, int card_type);

// --- speed (kc32_clock.cpp, kc32_switch.cpp) ---
int kc32_switch_clock(cr* cr, card* card, int clock);
int kc32_switch_ssc_clock(cr* cr, card* card, int clock);
int kc32_sd_change_phase(cr* cr, card* card, UCHAR phase, int direction);
int kc32_sd_switch_function_legacy(cr* cr, card* card, UCHAR width);
// Whether the card's SCR and CID mark it as one that takes DDR200 (group 2 function 14).
bool kc32_card_takes_ddr200(const UCHAR* raw_scr, const UCHAR* raw_cid);

// --- SD Express (kc53_express.cpp) ---
int kc53_sd_verify_if_conf(card* card, ULONG arg, UCHAR* rsp);
