// What the files of the kc31/kc31a module share: which of the two chips a context drives,
// the registers that sit at different addresses on the two chips, the dev_flags bits the
// module reads, and the steps one file of the module calls in another.
//
// Results follow the core: 0 success, 1 a failed step (its location is in the failure
// ring), -5 from `init` when the chip could not be initialised.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;
struct option;

// A failed step: its location goes into the failure ring and the step's result is 1.
#define KC31_FAIL(cr) (CR_FAIL(cr), CR_FAIL_STEP)

// dev_flags bits that only the chip modules read (the core names the others in option.h).
constexpr ULONG DEV_FLAG_TURN_ON_LED_AT_START = 1u << 0;
constexpr ULONG DEV_FLAG_RTD3_TEST_EN = 1u << 1;
constexpr ULONG DEV_FLAG_LTR_OBFF_SETBACK_EN = 1u << 7;
constexpr ULONG DEV_FLAG_SD_CD_WP_REVERSE_EN = 1u << 10;
constexpr ULONG DEV_FLAG_LTR_EXT_SETBACK_EN = 1u << 12;
constexpr ULONG DEV_FLAG_L1SS_SETBACK_EN = 1u << 13;
constexpr ULONG DEV_FLAG_S3_CLEAR_SETBACK_EN = 1u << 14;
constexpr ULONG DEV_FLAG_CLEAR_0xFE8D_BIT0_EN = 1u << 16;
constexpr ULONG DEV_FLAG_RESET_CARD_AFTER_RESUME_EN = 1u << 18;
constexpr ULONG DEV_FLAG_L1SS_SETBACK_FOR_INTEL_EN = 1u << 20;
constexpr ULONG DEV_FLAG_EXTRA_ACTION_FOR_ASPM = 1u << 21;
constexpr ULONG DEV_FLAG_WRITE_CFG_DIFF_RTD3_S3 = 1u << 22;
constexpr ULONG DEV_FLAG_FREE_CLKREQ_AT_DELINK = 1u << 25;
// The four L1 PM substate bits copied from the chip's L1 PM substates control.
constexpr ULONG DEV_FLAGS_L1SS = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5);

// Chip registers of both chips.
constexpr USHORT KC31_REG_CHIP_PWR = 0xFC00;   // bit 0 card side, bit 1 OCP circuit powered down
constexpr USHORT KC31_REG_CLK_DIV = 0xFC03;
constexpr USHORT KC31_REG_GPIO = 0xFC1F;
constexpr UCHAR KC31_GPIO_THERMAL = 0x04; // thermal input of kc31a's board (low = hot)
constexpr USHORT KC31_REG_CLKREQ = 0xFF03;     // bit 7 CLKREQ forced low
constexpr USHORT KC31_REG_ASPM_FORCE_CTL = 0xFE57;
constexpr USHORT KC31_REG_IC_VERSION = 0xFE90;
constexpr USHORT KC31_REG_OCP_CTL = 0xFD6A;
constexpr USHORT KC31_REG_OCP_PARA = 0xFD6B;
constexpr USHORT KC31_REG_OCP_GLITCH = 0xFD6C;
constexpr USHORT KC31_REG_OCP_THD = 0xFD6D;
constexpr USHORT KC31_REG_SD_PULL_1 = 0xFD61;
constexpr USHORT KC31_REG_SD_PULL_2 = 0xFD62;
constexpr USHORT KC31_REG_MS_PULL_1 = 0xFD64;
constexpr USHORT KC31_REG_MS_PULL_2 = 0xFD65;
constexpr USHORT KC31_REG_OCP_PATCH = 0xFE76; // bit 3 set while the OCP patch is off
constexpr ULONG KC31_HOST_MISC = 0x1C;        // host register: bit 4 set on an FPGA board

// Registers that sit at different addresses on kc31 and kc31a.
struct kc31_regs {
    USHORT wake_cd;     // wake / card-detect resume enables, bits 7:4
    USHORT wake;        // bit 0 wake enable, bit 4 power-down mark
    USHORT aux_clk;     // bit 4 aux clock
    USHORT rtd3_marker; // bit 0: the scratch copy of the configuration is valid
    USHORT scratch_161; // scratch copies of configuration bytes 0x161 and 0x160
    USHORT scratch_160;
};
const kc31_regs& kc31_chip_regs(const cr* cr);

bool kc31_is_kc31a(const cr* cr);
// kc31 with IC version 0, the chip revision with the over-current patch.
bool kc31_ic0(const cr* cr);
// The over-current patch runs: kc31 IC version 0 with `ocp_en` and patch_flags bit 0.
bool kc31_ocp_patch(const cr* cr);

// Device Link Control (the low byte of the reader's own PCI Express Link Control).
int kc31_link_control(cr* cr, UCHAR mask, UCHAR value);

// The parent bridge's end of ASPM. Nothing reaches the bridge while `host_cfg_disable` is
// set; callers add the `configHostAspm` test where it applies (cr_host_aspm_configured).
void kc31_host_aspm_read(cr* cr);    // the bridge's ASPM bits into host_aspm_val
void kc31_host_aspm_set(cr* cr);     // host_aspm_val into the bridge
void kc31_host_aspm_disable(cr* cr); // the bridge's ASPM off

// --- initialisation (kc31_init.cpp, kc31_straps.cpp, kc31_autoload.cpp, kc31_reset.cpp) ---
void kc31_init_options(cr* cr);
void kc31a_init_options(cr* cr);
int kc31_init(cr* cr);
// BIER of kc31 and kc61b: transfer and card interrupts, OCP with `ocp_en`, the chunk
// interrupt of single-buffer DMA.
ULONG kc31_int_enable(const option& o);
int kc31_init_cr(cr* cr);
int kc31_init_from_hw(cr* cr);
// One configuration byte that the chip reloads after each link-up.
struct kc31_autoload_cfg {
    USHORT address;
    UCHAR function;
    UCHAR byte_enables;
    UCHAR data;
};
// Writes the autoload space (relink time from the options); 0, or 1 when the
// configuration write enable fails.
int kc31_auto_load(cr* cr, const kc31_autoload_cfg* list, ULONG count);
int kc31_reset_cr(cr* cr);
// LTR at reset: enabled when the bridge has set the reader's LTR enable (Device Control 2
// bit 10), then the active latency written; 0, or 1 when Device Control 2 is unreadable.
int kc31_ltr_setup(cr* cr);

// --- over-current (kc31_ocp.cpp) ---
void kc31_init_ocp(cr* cr);
void kc31_process_ocp(cr* cr);
void kc31a_enable_ocp(cr* cr);
void kc31a_disable_ocp(cr* cr);
int kc31_sd_set_800ma_ocp_thd(cr* cr);
// The patch's steps around a slot's power switching (nothing unless kc31_ocp_patch):
// OCP on and its status cleared before the power-off, on again before the power-on (part
// of kc31_ocp_before_power), and off with its status cleared after it.
void kc31_ocp_patch_begin(cr* cr);
// Before a slot is powered for a card reset (SD or Memory Stick): the patch armed, then
// with ocp_en the over-current detection set up, so the check after the power-up can see one.
void kc31_ocp_before_power(cr* cr);
void kc31_ocp_patch_end(cr* cr);

// --- SD slot (kc31_sd.cpp) ---
int kc31_sd_init_power(cr* cr);
int kc31_sd_pull_ctl_enable(cr* cr);
int kc31_sd_pull_ctl_disable(cr* cr);
int kc31_release_sd_card(cr* cr, card* card);
int kc31_ms_prepare_reset(cr* cr, card* card);
int kc31_release_ms_card(cr* cr, card* card);
int kc31_select_drive(cr* cr, int flag_1v8);
// A released card's record forgotten: fall-back marks, ready / over-current / protection
// flags, the thermal step and the whole SD block.
void kc31_forget_sd_card(cr* cr, card* card);
// Flushes the card's enabled cache (cq_cache_enable and the card's cache on), MMC or SD.
// A failed flush is reported (error trace, failure ring): the card may still hold
// acknowledged writes, and nothing after it may act as if they were on the media.
enum class kc31_cache_flush { none, done, failed };
kc31_cache_flush kc31_flush_card_cache(cr* cr, card* card);
// Before a card's slot loses power at its release: its cache flushed whenever it is on
// (whatever enabled it), and an SD card whose flush succeeded told of the power-off; one
// whose flush failed is not told it may lose power safely.
void kc31_flush_before_release(cr* cr, card* card);

// --- power (kc31_power.cpp, kc31_power_down.cpp, kc31_rtd3.cpp) ---
void kc31_before_power_down(cr* cr, int pm_stat);
int kc31_after_pwron(cr* cr);
int kc31_force_power_on(cr* cr, UCHAR mask);
int kc31_force_power_down(cr* cr, UCHAR mask);
void kc31_enable_aspm(cr* cr);
void kc31_disable_aspm(cr* cr);
// The start of a delink: the power-down mark (bit 4 of the chip's wake register) dropped,
// and CLKREQ no longer forced where dev_flags asks.
void kc31_delink(cr* cr);
void kc31_delink_at(cr* cr, USHORT wake);
void kc31a_pm_full_on(cr* cr);
void kc31a_power_saving(cr* cr);
void kc31a_set_l1off_cfg_sub_D0(cr* cr, int active);
void kc31_rtd3_save_restore(cr* cr);
// The L1 substates rows of the scratch copy, whatever the dev_flags rows ask for.
void kc31_save_l1ss_cfg(cr* cr);
void kc31_store_cfg_from_reg_4_RTD3(cr* cr);
// The initialisation's part: the copy saved or restored, the L1 substates bytes of a
// runtime-D3 wake put back where asked, and outside runtime D3 the card-detect resume
// enables (bits 7:4 of `wake_cd`) set.
void kc31_rtd3_config(cr* cr, USHORT wake_cd);
