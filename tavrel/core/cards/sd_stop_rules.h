// When an open multi-block transfer is continued, and the CMD13s around the CMD12 that
// ends one. Pure decisions on the card's last transfer.
#pragma once

#include "sd_modes.h"

constexpr ULONG SD_DIR_WRITE = 1;
constexpr ULONG SD_DIR_READ = 2;

// A slow card (default speed, not UHS-II) that ran a short transfer needs CMD13 around the
// stop: a short read before CMD12, any short transfer after it.
inline bool sd_stop_slow_short(const sd_card* sd)
{
    const ULONG t = sd->sd_type;
    const bool fast = sd_is_uhs2(t) || sd_is_uhs1(t) || sd_in_mode(t, SD_TYPE_HS) ||
                      mmc_in_mode(t, SD_TYPE_MMC_HS52) || mmc_in_mode(t, SD_TYPE_MMC_HS26);
    return !fast && sd->last_sec_cnt < 128;
}

inline bool sd_stop_status_before(const sd_card* sd) { return sd_stop_slow_short(sd) && sd->last_dir == SD_DIR_READ; }

inline bool sd_stop_status_after(const sd_card* sd) { return sd_stop_slow_short(sd); }

// The request continues the open transfer: same direction, first sector right after the
// last one.
inline bool sd_continues(const sd_card* sd, ULONG direction, ULONGLONG first)
{
    return direction == sd->last_dir && sd->last_lba + sd->last_sec_cnt == first;
}
