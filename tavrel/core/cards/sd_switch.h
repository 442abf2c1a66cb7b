// The decisions of the CMD6 switch function, free of chip access: the argument, what the
// 64-byte status confirms, and which access mode and current limit to ask for.
#pragma once

#include <nt/kernel.h>

constexpr UCHAR SD_SWITCH_CHECK = 0x00;
constexpr UCHAR SD_SWITCH_SET = 0x80;

// Access-mode functions of group 1.
constexpr int SD_FUNC_DEFAULT = 0;
constexpr int SD_FUNC_HS = 1;
constexpr int SD_FUNC_SDR50 = 2;
constexpr int SD_FUNC_SDR104 = 3;
constexpr int SD_FUNC_DDR50 = 4;

// Mode in bits 31:24; bits 23:0 all ones but the group's nibble (group 0: a query only).
ULONG sd_switch_argument(UCHAR mode, int group, int function);

// 0 when the status confirms the switch of `function` in `group`, else 1.
int sd_switch_status_accepts(int group, int function, const UCHAR* status);

// The access-mode function of the first qualifying priority byte (lowest byte first:
// 1 HS, 2 SDR50, 3 SDR104, 4 DDR50); 0 when none qualifies.
int sd_pick_access_mode(UCHAR group1_mask, ULONG speed_prior, ULONG capability, bool sdr104_barred);

// The current-limit function (0..3) of the first qualifying priority byte, or -1.
int sd_pick_current_limit(UCHAR group4_mask, ULONG current_prior);

// The function of the next try after a failed one (step-down).
int sd_switch_step_down(int group, int function, bool uhs2);
