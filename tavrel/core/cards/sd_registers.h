// What the card's registers and responses say, decoded without touching the chip: the R1
// status check, the CSD (capacity, clock, write protection), the SD status, the SCR's
// command support, the erase time-out and EXT_CSD.
#pragma once

#include "sd.h"

// Judges a legacy response. rsp[0] is the start byte, rsp[1..4] the status (most
// significant first); stat1 is SD_STAT1 after the command. Sets sd_err_flag,
// ready_for_data and (CMD13 with argument bit 15) sd_task_status; 0 or 1.
int sd_judge_response(sd_card* sd, ULONG index, ULONG arg, UCHAR rsp_type, const UCHAR* rsp, UCHAR stat1);

// Capacity in sectors from raw_csd, by capacity_type and sd_type. An SDUC-flagged card
// whose CSD is not version 3 loses its SDUC flag and fails (1).
int sd_csd_capacity(sd_card* sd, ULONGLONG* capacity);

// The legacy clock from TRAN_SPEED (CSD byte 3) when its unit is 10 Mbit/s: 0 with the
// clock set, 1 for a time value of 0, 2 for another unit (the clock stays).
int sd_csd_clock(UCHAR tran_speed, bool asic, ULONG* clock);

// CSD byte 14: permanent or temporary write protection.
inline bool sd_csd_write_protected(const UCHAR* csd) { return (csd[14] & 0x30) != 0; }

// CSD command class 10 (switch): byte 4 bit 6.
inline bool sd_csd_has_switch_class(const UCHAR* csd) { return (csd[4] & 0x40) != 0; }

// The SD status (ACMD13): allocation unit and erase fields into sd; returns non-zero for a
// ROM or OTP card (write-protected by its type).
int sd_parse_sd_status(sd_card* sd, const UCHAR* status);

// Non-zero when the SCR announces the command (20, 23 (2), 48/49, 58/59).
int sd_scr_cmd_support(const UCHAR* scr, ULONG command);

// Erase time-out in ms for erase_start..erase_end from the SD status fields; `fallback`
// when the card gives none or the range is empty or reversed.
ULONG sd_erase_timeout_ms(const sd_card* sd, ULONG fallback);

// EXT_CSD of an MMC 4.x card.
struct mmc_ext_csd_info {
    ULONG type_bits;   // SD_TYPE_MMC_HS200, _DDR52, _HS52 or _HS26
    ULONGLONG sectors; // SEC_COUNT; 0 in byte mode
    UCHAR cq_support, cq_depth, cache_support;
    UCHAR device_type; // DEVICE_TYPE as masked
};
mmc_ext_csd_info mmc_parse_ext_csd(const UCHAR* ext_csd, bool sector_mode);
