// What the files of the kc61b module share: the chip-private block, the registers and
// configuration bits the module names, and the steps one file calls in another.
//
// kc61b is the card-reader function of a device whose other function is a network
// controller with a driver of its own. The two drivers meet in bits of the reader's own
// configuration space: a lock after Dekker (one request flag each and a turn), a loaded
// flag each, the host bridge's saved ASPM value and the network driver's ASPM choice; a
// window in the same space reaches the network function's registers. Whatever the
// reader changes that the network function also uses is changed only while the reader
// holds the lock.
//
// Results follow the core: 0 success, 1 a failed step (its location is in the failure
// ring), 4 a lock that was not had in time, -5 from `init` when the chip could not be
// initialised.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;
struct ssc_param;

// The chip-private block behind cr->extra.
struct kc61_extra {
    UCHAR bank_1v8_code;  // level code of the 1.8 V SD pad bank (0xFC1E bits 6:4)
    ULONG halt;           // 1: the reader is being removed, not put to sleep (kc61_mark_halt)
    ULONG sd_uhs_mode;    // the polling hook's last state: 1 while an idle SD card runs SDR104
    ULONG peer_stalled;   // a lock wait ran out; later waits are short until the lock is had
};
static_assert(offsetof(kc61_extra, bank_1v8_code) == 0, "kc61_extra layout");
static_assert(offsetof(kc61_extra, halt) == 4, "kc61_extra layout");
static_assert(offsetof(kc61_extra, sd_uhs_mode) == 8, "kc61_extra layout");
static_assert(offsetof(kc61_extra, peer_stalled) == 12, "kc61_extra layout");
static_assert(sizeof(kc61_extra) == 16, "kc61_extra size");

kc61_extra* kc61_block(cr* cr);

// A failed step: its location goes into the failure ring and the step's result is 1.
#define KC61_FAIL(cr) (CR_FAIL(cr), CR_FAIL_STEP)

// dev_flags bits the module reads beside the core's (option.h).
constexpr ULONG KC61_FLAG_TURN_ON_LED_AT_START = 1u << 0;
constexpr ULONG KC61_FLAG_HANDSHAKE_EN = 1u << 6;
constexpr ULONG KC61_FLAG_RESET_CARD_AFTER_RESUME_EN = 1u << 18;
constexpr ULONG KC61_FLAGS_L1SS = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5);

// Chip registers.
constexpr USHORT KC61_REG_CHIP_PWR = 0xFC00;     // 1 = powered down: bit 0 card side, bit 1 OCP circuit
constexpr UCHAR KC61_PWR_CARD = 0x01, KC61_PWR_OCP = 0x02;
constexpr USHORT KC61_REG_CLK_DIV = 0xFC03;
constexpr USHORT KC61_REG_OCP_CTL = 0xFC15;      // bits 1:0 clear the status, 3:2 enable detection
constexpr UCHAR KC61_OCP_CLEAR = 0x03, KC61_OCP_ENABLE = 0x0C;
constexpr USHORT KC61_REG_OCP_STAT = 0xFC16;
constexpr USHORT KC61_REG_OCP_GLITCH = 0xFC17;
constexpr USHORT KC61_REG_OCP_PARA = 0xFC18;
constexpr USHORT KC61_REG_OCP_THD = 0xFC19;      // bits 2:0 current limit code
constexpr USHORT KC61_REG_CARD_SWITCH = 0xFC1E;  // bits 1:0 card power switch (2 open, 0 closed); mask 0x74 SD pad bank
constexpr UCHAR KC61_SWITCH_MASK = 0x03, KC61_SWITCH_OPEN = 0x02;
constexpr UCHAR KC61_BANK_MASK = 0x74, KC61_BANK_3V3 = 0x74;
constexpr USHORT KC61_REG_GPIO = 0xFC1F;         // bit 3 follows the forced card power
constexpr UCHAR KC61_GPIO_CARD_PWR = 0x08;
constexpr USHORT KC61_REG_PACKAGE = 0xFD51;      // bit 1 set: package mode 0
constexpr USHORT KC61_REG_LED_BLINK = 0xFD56;    // bits 3:0 auto-blink control
constexpr USHORT KC61_REG_LED = 0xFD58;          // bit 0
constexpr USHORT KC61_REG_SD_DRIVE = 0xFD5E;
constexpr USHORT KC61_REG_CARD_SHARE = 0xFD73;   // bits 2:1: 2 Memory Stick, 4 SD, 0 none (value with mask 0x06)
constexpr UCHAR KC61_SHARE_MASK = 0x06, KC61_SHARE_MS = 0x02, KC61_SHARE_SD = 0x04;
constexpr USHORT KC61_REG_ASPM_CTL = 0xFE59;     // bits 2:1 device ASPM control, bit 3 power-down
constexpr USHORT KC61_REG_CARD_BITS = 0xFE5F;    // bit 6 Memory Stick, bit 7 SD
constexpr USHORT KC61_REG_HOST_SLEEP = 0xFE60;   // bits 1:0: 1 S1, 0 running
constexpr USHORT KC61_REG_LTR_ENABLE = 0xFE92;   // bits 7:6
constexpr USHORT KC61_REG_IC_VERSION = 0xFE90;
constexpr ULONG KC61_HOST_MISC = 0x1C;           // host register: bit 4 set on an FPGA board

// Which card bits (kc61_card_bits_on / _off).
constexpr UCHAR KC61_CARD_MS = 0x01, KC61_CARD_SD = 0x02;

// --- initialisation (kc61_init.cpp, kc61_straps.cpp) ---
void kc61_init_options(cr* cr);
int kc61_init(cr* cr);
int kc61_init_cr(cr* cr);
int kc61_init_from_hw(cr* cr);

// --- coexistence with the network function (kc61_cfg_lock.cpp, kc61_nic.cpp, kc61_host_aspm.cpp) ---
// The configuration lock: 0 taken, 1 an access failed, 4 not had in time (the request
// flag is down again in both failures). The wait sleeps; kc61_cfg_lock.cpp says how long.
int kc61_cfg_try_lock(cr* cr);
int kc61_cfg_unlock(cr* cr);
// One bit of a configuration dword: 0 / 1, or -1 when it cannot be read.
int cfg_check_bit(cr* cr, USHORT addr, ULONG bit);
// Sets or clears one bit, writing back only its byte lane; 0, or 1 on a failed access.
int cfg_set_bit(cr* cr, USHORT addr, ULONG bit, ULONG value);
int kc61_get_nic_loaded(cr* cr);
int kc61_set_reader_loaded(cr* cr, ULONG value);
int kc61_do_driver_load_handshake(cr* cr);
int kc61_do_driver_unload_handshake(cr* cr);
int kc61_save_host_aspm_val(cr* cr);
int kc61_restore_host_aspm_sleep(cr* cr);
int kc61_restore_host_aspm_halt(cr* cr);
void kc61_activate_host_aspm(cr* cr);
void kc61_invalidate_host_aspm(cr* cr);

// --- power (kc61_power.cpp) ---
void kc61_before_power_down(cr* cr, int pm_stat);
int kc61_after_pwron(cr* cr);
void kc61_power_saving_max(cr* cr);
int kc61_force_power_on(cr* cr, UCHAR mask);
int kc61_force_power_down(cr* cr, UCHAR mask);
void kc61_enable_aspm(cr* cr);
void kc61_disable_aspm(cr* cr);
int kc61_set_ltr_latency(cr* cr, ULONG latency);
void kc61_polling_func(cr* cr);

// --- card slot (kc61_card.cpp) ---
int kc61_poweron_card(cr* cr, int card_class);
int kc61_poweroff_card(cr* cr);
void kc61_get_ocp_stat(cr* cr, UCHAR* status);
int kc61_clear_ocp_stat(cr* cr);
void kc61_enable_ocp(cr* cr);
void kc61_disable_ocp(cr* cr);
void kc61_init_ocp(cr* cr);
ULONG kc61_cd_deglitch(cr* cr);
void kc61_card_bits_off(cr* cr, UCHAR which);
void kc61_turn_on_led(cr* cr);
void kc61_turn_off_led(cr* cr);
void kc61_enable_auto_blink(cr* cr);
void kc61_disable_auto_blink(cr* cr);
void kc61_calc_ssc_param(cr* cr, card* card, ssc_param* param);

// --- SD slot (kc61_sd.cpp) ---
int kc61_sd_change_bank_voltage(cr* cr, int type);
int kc61_sd_set_800ma_ocp_thd(cr* cr);
int kc61_sd_init_power(cr* cr);
int kc61_sd_select_drive(cr* cr, int flag_1v8);
int kc61_sd_pull_ctl_enable(cr* cr);
int kc61_sd_pull_ctl_disable(cr* cr);
int kc61_release_sd_card(cr* cr, card* card);
int kc61_ms_pull_ctl_enable(cr* cr);
int kc61_release_ms_card(cr* cr, card* card);
// 0 with 0xFD51 bit 1 set, 1 with it clear, 2 when it cannot be read.
int kc61b_package_mode(cr* cr);
