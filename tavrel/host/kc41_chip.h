// What the files of the kc41-family module share (kc41, kc41a, kc42, kc42a): which chip a
// context drives, the registers the module names, and the steps one file of the module
// calls in another. The four chips run one body of code that branches on the device
// identifier and, inside a chip, on the IC version and `asic_code`.
//
// Results follow the core: 0 success, 1 a failed step (its location is in the failure
// ring), -5 from `init` when the chip could not be initialised.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;

enum class kc41_chip { kc41, kc41a, kc42, kc42a, other };
kc41_chip kc41_which(const cr* cr);
inline bool kc41_is(const cr* cr, kc41_chip c) { return kc41_which(cr) == c; }
// kc41a or kc42a: the a-variants with the efuse and the D3 card detection.
bool kc41_is_a_variant(const cr* cr);

// dev_flags bits only this module reads.
constexpr ULONG DEV_FLAG_CONFIG_EIDLE_DEGLITCH_EN = 1u << 26;
constexpr ULONG DEV_FLAG_IGNORE_BIOS_GUID_SD40_CAP_EN = 1u << 27;
constexpr ULONG DEV_FLAG_REG_0xFD57_CLEAR_0 = 1u << 31;

// Registers.
constexpr USHORT KC41_REG_CHIP_PWR = 0xFC00;  // bit 0 card side, bit 1 OCP circuit powered down
constexpr USHORT KC41_REG_GPIO = 0xFC1F;      // bit 4 thermal input
constexpr USHORT KC41_REG_OCP_CTL = 0xFD6A;   // bits 0-1 / 4-5 clear SD / MS status, 2-3 / 6-7 enable
constexpr USHORT KC41_REG_OCP_GLITCH = 0xFD6C;
constexpr USHORT KC41_REG_OCP_THD = 0xFD6D;   // bits 0-2 SD current limit code
constexpr UCHAR KC41_OCP_OVER_CURRENT = 0x66; // OCPSTAT bits 1-2 SD, 5-6 Memory Stick
constexpr UCHAR KC41_OCP_ENABLE = 0xCC;
constexpr UCHAR KC41_OCP_CLEAR = 0x33;
constexpr USHORT KC41_REG_CLASS2_PRESENT = 0xFD66; // bit 4
constexpr USHORT KC41_REG_SDIO = 0xFD6F;
constexpr USHORT KC41_REG_SEQ_PREREAD = 0xFD70;    // bit 0
constexpr USHORT KC41_REG_SD_PAD_1V8 = 0xFDA6;     // bit 7
constexpr USHORT KC41_REG_IC_VERSION = 0xFE90;
constexpr USHORT KC41_REG_EFUSE_SEL = 0xFE5E;      // bit 1 efuse autoload path; bit 3 straps
constexpr USHORT KC41_REG_EFUSE_PWR = 0xFF78;      // bits 0-1 power, 2-3 power-on reset, bit 3 copied
constexpr USHORT KC41_REG_EFUSE_RECOPY = 0xFF2D;   // bit 0
constexpr USHORT KC42_HOST_CTL2 = 0xF03F;          // bit 2 DMA speed-up patch in force
// Registers at different addresses on kc41 and the other three.
USHORT kc41_reg_wake(const cr* cr);          // 0xFF46 / 0xFF7E: bit 0 wake, bit 4 power-down mark
USHORT kc41_reg_power_saving(const cr* cr);  // 0xFF44 / 0xFF7C
USHORT kc41_reg_rtd3_marker(const cr* cr);   // 0xFF3C / 0xFF2C on kc41a

// The interrupt-enable word of the kc41 family and kc51: card, transfer and error
// interrupts, OCP with `ocp_en`, the chunk interrupt without ADMA (`adma_mode` 0).
struct option;
ULONG kc41_int_enable(const option& o);

// --- initialisation (kc41_options.cpp, kc41_init.cpp, kc41_hw.cpp, kc41_straps.cpp) ---
void kc41_init_options(cr* cr);
void kc41a_init_options(cr* cr);
void kc42_init_options(cr* cr);
void kc42a_init_options(cr* cr);
int kc41_init(cr* cr);
int kc41_init_cr(cr* cr);
int kc41_init_from_cfg(cr* cr);
int kc41_init_from_hw(cr* cr);
int kc41_init_hw(cr* cr);
// The end of the hardware set-up of the kc41 family and kc51: interrupts, ring buffer,
// the card present at start, wake (the a-variants' registers on kc51), CLKREQ, the
// device's ASPM, OBFF and 0xFE78. Nonzero on a failed link write.
int kc41_hw_finish(cr* cr);
void kc41_get_ic_version(cr* cr);
// The reader's PCI Express capability, the bridge's capability and Link Control 2 (unless
// host configuration access is off), the acknowledge policy byte 0x70C.
void kc41_pcie_setup(cr* cr);
// kc42a and kc51: the reader's Max Payload Size made the parent bridge's.
void kc42a_update_max_payload(cr* cr);
// Strap dword 0x814 bit 0: the UHS-II capability (and the SD card) in or out, within what
// the chip-set descriptor allows.
void kc41_uhs2_capability(cr* cr, ULONG s814);
int kc41_init_phy_by_device(cr* cr);
int kc41_config_eidle_deglitch(cr* cr);
int kc42_config_eidle_deglitch(cr* cr);
int kc41a_rd_phy16(cr* cr, UCHAR reg, USHORT* value);
int kc41a_wr_phy16(cr* cr, UCHAR reg, USHORT value);
// The kc41a PHY address the chip decodes for `reg` (addresses 0x80 and up fold to 0x40-0x7F).
UCHAR kc41a_phy_address(const cr* cr, UCHAR reg);

// --- autoload and efuse (kc41_autoload.cpp) ---
void kc41_auto_load(cr* cr);
void kc42_auto_load(cr* cr);
void kcxa_save_content_to_autoload_space(cr* cr);
// The most entries an efuse image may put into the autoload space: entries from 0xFF08
// stop before the RTD3 marker (0xFF2C) and the scratch copies above it.
constexpr ULONG KCXA_AUTOLOAD_MAX_ENTRIES = (0xFF2C - 0xFF08) / 4;

// --- card power, OCP, detection, DMA (kc41_card.cpp) ---
void kc41_init_ocp(cr* cr);
void kc41_enable_ocp(cr* cr);
void kc41_disable_ocp(cr* cr);
int kc41_clear_ocp_stat(cr* cr);
void kc41_get_ocp_stat(cr* cr, UCHAR* status);
int kc41_check_ocp(cr* cr);
void kc42_process_ocp(cr* cr);
int kc41_poweron_card(cr* cr, int card_class);
int kc42_poweron_card(cr* cr, int card_class);
int kc41_poweroff_card(cr* cr);
int kc41_fill_dma_cmd(cr* cr, ULONG length, UCHAR pack_size, int direction);
int kc41_detect_card(cr* cr, int card_class);
int kc41_release_ms_card(cr* cr, card* card);
int kc41_ms_pull_ctl_enable(cr* cr);
int kc41_ms_pull_ctl_disable(cr* cr);
int kc42_patch_dma(cr* cr);
void kc41a_polling_func(cr* cr);
void kc42_polling_func(cr* cr);
void kc41a_process_sd_remove(cr* cr);

// --- power (kc41_power.cpp, kc41_power_down.cpp, kc41_aspm.cpp) ---
int kc41_after_pwron(cr* cr);
void kc42_chk_pcie_speed(cr* cr);
void kc42_pm_full_on(cr* cr);
void kc42_set_l1off_cfg_sub_D0(cr* cr, int active);
void kc41_before_power_down(cr* cr, int pm_stat);
void kc41_patch_power_down_reg(cr* cr);
void kc41_before_delink(cr* cr);
void kc41_enable_aspm(cr* cr);
void kc41_disable_aspm(cr* cr);

// --- SD hooks (kc41_sd.cpp) ---
int kc41_sd_prepare_reset(cr* cr, card* card);
int kc41_sd_change_bank_voltage(cr* cr, int type);
int kc42_sd_change_bank_voltage(cr* cr, int type);
int kc41_sd_apply_switch_setting(cr* cr);
int kc41_sd_init_power(cr* cr);
int kc42_sd_init_power(cr* cr);
int kc41_sd_pull_ctl_enable(cr* cr);
int kc41_sd_pull_ctl_disable(cr* cr);
int kc41_sd_cleanup_work(cr* cr, card* card);
int kc41_sd_cleanup_work_with(cr* cr, card* card, void (*before_stop)(::cr*));
int kc41_release_sd_card(cr* cr, card* card);
