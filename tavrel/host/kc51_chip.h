// What the files of the kc51 module share: the chip's registers, the IC-version rule, its
// banked PHY access and the steps one file of the module calls in another. kc51 borrows
// the kc41 family's card detection, OCP status read, force-power and pull-disable steps,
// and kc32's delink step; the rest is its own.
//
// IC version 0 means the kc51 device identifier with `ic_version` 0; "later IC versions"
// are every other case. Results follow the core: 0 success, 1 a failed step (its
// location is in the failure ring), -5 from `init` when the chip could not be initialised.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;
struct srb;

bool kc51_ic0(const cr* cr);

// Registers.
constexpr USHORT KC51_REG_CHIP_PWR = 0xFC00;     // bit 0 card side powered down
constexpr USHORT KC51_REG_GPIO = 0xFC1F;         // IC 0: bit 1 LED, bit 4 thermal input
constexpr USHORT KC51_REG_GPIO_LED = 0xFC1A;     // later ICs: bit 0 LED
constexpr USHORT KC51_REG_GPIO_THERMAL = 0xFC21; // later ICs: bit 3 thermal input
constexpr UCHAR KC51_GPIO_THERMAL_IC0 = 0x10;
constexpr UCHAR KC51_GPIO_THERMAL = 0x08;
constexpr USHORT KC51_REG_EFUSE_CTL = 0xFC30;    // bits 7:6 command, bit 7 busy
constexpr USHORT KC51_REG_EFUSE_INDEX = 0xFC31;  // bits 5:0, 16-bit words
constexpr USHORT KC51_REG_EFUSE_DATA_LO = 0xFC34;
constexpr USHORT KC51_REG_EFUSE_DATA_HI = 0xFC35;
constexpr USHORT KC51_REG_OCP_CTL = 0xFD6A;      // bits 2-3 / 6-7 enable, 0-1 / 4-5 clear
constexpr USHORT KC51_REG_OCP_GLITCH = 0xFD6C;
constexpr USHORT KC51_REG_OCPSTAT = 0xFD6E;
constexpr USHORT KC51_REG_OCP_CTL2 = 0xFD89;     // bits 2-3 enable, 0-1 clear
constexpr USHORT KC51_REG_OCPSTAT2 = 0xFD8A;
constexpr UCHAR KC51_OCPSTAT_OVER = 0x66;
constexpr UCHAR KC51_OCPSTAT2_OVER = 0x06;
constexpr USHORT KC51_REG_SD_PAD_1V8 = 0xFDA6;   // bit 7
constexpr USHORT KC51_REG_SD_TRANSFER = 0xFDB3;  // bit 6 transfer end
constexpr USHORT KC51_REG_SD_CFG1 = 0xFDA0;
constexpr USHORT KC51_REG_SEQ_PREREAD = 0xFD70;  // bit 0
constexpr USHORT KC51_REG_SD_ENGINE = 0xFD54;    // mask 0x44: stop the engine, clear its error
constexpr USHORT KC51_REG_ENGINE_RESET = 0xFEBF; // bits 7:6
constexpr USHORT KC51_REG_SD_STOP = 0xFEC3;      // bit 1 stops the SD transfer engine
constexpr USHORT KC51_REG_HOST_SLEEP = 0xFE60;   // bits 1:0 the host's sleep state
constexpr USHORT KC51_REG_IC_VERSION = 0xFE90;
constexpr USHORT KC51_REG_RTD3_MARKER = 0xFF5C;  // bit 0: the scratch copy is valid
constexpr USHORT KC51_REG_BANK = 0xFF70;         // bits 6:4 the SD pad bank supply
constexpr USHORT KC51_REG_REGULATOR = 0xFF71;    // bit 2 before power-on, bit 3 on, bits 6:4 OCP
constexpr USHORT KC51_REG_SUPPLY_LEVEL = 0xFF72; // bits 6:4 the SD supply level
constexpr USHORT KC51_REG_DVCC_CTRL = 0xFF73;    // later ICs: bit 3 SD supply, 6:4 threshold, 2/7 OCP
constexpr USHORT KC51_REG_VCC2_CTRL = 0xFF75;    // later ICs: the same for the second supply
constexpr USHORT KC51_REG_EFUSE_PWR = 0xFF78;    // bits 1:0 power, 3:2 power-on reset (3 copied)
constexpr USHORT KC51_REG_POWER_SAVING = 0xFF7C;
constexpr USHORT KC51_REG_WAKE = 0xFF7E;         // bit 0 wake, bit 4 power-down mark
constexpr UCHAR KC51_SUPPLY_ON = 0x08;           // bit 3 of 0xFF71, 0xFF73, 0xFF75
constexpr UCHAR KC51_CARD_PWR_SD_OFF = 0x01;     // CARD_PWR_CTL on IC 0
constexpr UCHAR KC51_CARD_PWR_BOTH_OFF = 0x05;

// --- initialisation (kc51_options.cpp, kc51_init.cpp, kc51_straps.cpp, kc51_hw.cpp) ---
void kc51_init_options(cr* cr);
int kc51_init(cr* cr);
int kc51_init_cr(cr* cr);
int kc51_init_from_cfg(cr* cr);
int kc51_init_from_hw(cr* cr);
int kc51_init_generic_options_from_hw(cr* cr);
void kc51_drive_sel_from_strap(cr* cr);
int kc51_init_hw(cr* cr);
void kc51_save_content_to_autoload_space(cr* cr);
// The thermal input: IC version 0 reads 0xFC1F bit 4, later versions 0xFC21 bit 3.
void kc51_thermal_input(const cr* cr, USHORT* reg, UCHAR* bit);

// --- PHY (kc51_phy.cpp): two banks of 16-bit registers ---
constexpr USHORT KC51_PHY_BANK_D = 0x4000; // the digital PHY (the default bank)
constexpr USHORT KC51_PHY_BANK_A = 0x8000; // the analogue PHY
// The window's address and command bytes for a bank register: cmd is the read command;
// the write command is derived from it.
struct kc51_phy_coding {
    UCHAR address;
    UCHAR read_cmd;
    UCHAR write_cmd;
};
kc51_phy_coding kc51_phy_code(const cr* cr, USHORT bank, UCHAR reg);
int kc51_rd_phy16(cr* cr, USHORT bank, UCHAR reg, USHORT* value);
int kc51_wr_phy16(cr* cr, USHORT bank, UCHAR reg, USHORT value);
int kc51_update_phy16(cr* cr, USHORT bank, UCHAR reg, USHORT mask, USHORT value);
// The `ops` PHY slots: kc51 has no unbanked PHY register, so an access through them is
// refused (failure-ring entry, 1) rather than done as nothing and reported done.
int kc51_refuse_rd_phy16(cr* cr, UCHAR reg, USHORT* value);
int kc51_refuse_wr_phy16(cr* cr, UCHAR reg, USHORT value);

// --- power (kc51_power.cpp, kc51_rtd3.cpp) ---
void kc51_before_power_down(cr* cr, int pm_stat);
void kc51_before_delink(cr* cr);
int kc51_after_pwron(cr* cr);
void kc51_pm_full_on(cr* cr);
void kc51_enable_aspm(cr* cr);
void kc51_disable_aspm(cr* cr);
void kc51_set_l1off_cfg_sub_D0(cr* cr, int ltr_active);
int kc51_pwr_saving_setting(cr* cr);
void kc51_store_cfg_to_reg(cr* cr);
void kc51_load_cfg_from_reg(cr* cr);
void kc51_store_l1ss_cfg_to_reg_4_RTD3(cr* cr);
int kc51_store_cfg_from_reg_4_RTD3(cr* cr);
// The power-down poll of SD_TRANSFER bit 6: 50 us apart, at most this many reads.
constexpr ULONG KC51_POWER_DOWN_POLLS = 5000;

// --- card power, OCP, LED, polling (kc51_card.cpp) ---
int kc51_poweron_card(cr* cr, int no_card_info);
int kc51_poweroff_card(cr* cr);
int kc51_fill_dma_cmd(cr* cr, ULONG length, UCHAR pack_size, int direction);
int kc51_check_ocp(cr* cr);
int kc51_clear_ocp_stat(cr* cr);
void kc51_enable_ocp(cr* cr);
void kc51_disable_ocp(cr* cr);
void kc51_init_ocp(cr* cr);
void kc51_process_ocp(cr* cr);
void kc51_turn_on_led(cr* cr);
void kc51_turn_off_led(cr* cr);
void kc51_polling_func(cr* cr);

// --- SD hooks (kc51_sd.cpp) ---
int kc51_sd_prepare_reset(cr* cr, card* card);
int kc51_sd_change_bank_voltage(cr* cr, int type);
void kc51_sd_clear_error(cr* cr);
int kc51_sd_set_800ma_ocp_thd(cr* cr);
int kc51_sd_init_power(cr* cr);
int kc51_sd_cleanup_work(cr* cr, card* card);
int kc51_release_sd_card(cr* cr, card* card);

// --- the engines' failure stop (kc51_stop.cpp); the legacy SD data path is kc32's ---
void kc51_stop_cmd(cr* cr, int card_type);
