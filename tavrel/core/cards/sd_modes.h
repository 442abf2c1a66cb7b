// Mode tests on sd_type and the addressing rule, shared by every SD/MMC file. A mode test
// always includes the MMC bit, so the same bit can mean one thing for SD and another for
// MMC.
#pragma once

#include "sd.h"

inline bool sd_is_mmc(ULONG t) { return (t & SD_TYPE_MMC) != 0; }
inline bool sd_in_mode(ULONG t, ULONG m) { return (t & (m | SD_TYPE_MMC)) == m; }
inline bool mmc_in_mode(ULONG t, ULONG m) { return (t & (m | SD_TYPE_MMC)) == (m | SD_TYPE_MMC); }
inline bool sd_is_uhs2(ULONG t) { return (t & (SD_TYPE_SD40 | SD_TYPE_MMC)) == SD_TYPE_SD40; }

// SD SDR50, DDR50, SDR104 or DDR200: the modes that run at 1.8 V and are tuned.
inline bool sd_is_uhs1(ULONG t)
{
    return sd_in_mode(t, SD_TYPE_SDR50) || sd_in_mode(t, SD_TYPE_DDR50) || sd_in_mode(t, SD_TYPE_SDR104) ||
           sd_in_mode(t, SD_TYPE_DDR200);
}

// The tuned modes: the UHS-I SD modes, MMC DDR52 and MMC HS200.
inline bool sd_is_tuned_mode(ULONG t)
{
    return sd_is_uhs1(t) || mmc_in_mode(t, SD_TYPE_MMC_DDR52) || mmc_in_mode(t, SD_TYPE_MMC_HS200);
}

// Data lines, for SD_CFG1 bits 1:0: SD runs 4 bits once identified; MMC by its bus bits.
inline UCHAR sd_data_width_code(ULONG t)
{
    if (!sd_is_mmc(t))
        return 1;
    if (mmc_in_mode(t, SD_TYPE_MMC_8BIT))
        return 2;
    if (mmc_in_mode(t, SD_TYPE_MMC_4BIT))
        return 1;
    return 0;
}

// Block-addressed cards: SDHC, SDXC and SDUC (every capacity type above version 1), and
// MMC in sector mode. Every other card takes byte addresses.
inline bool sd_block_addressed(const sd_card* sd)
{
    if (sd_is_mmc(sd->sd_type))
        return mmc_in_mode(sd->sd_type, SD_TYPE_MMC_SECTOR);
    return (sd->capacity_type & SD_CAP_BLOCK_ADDRESSED) != 0;
}

// The 32-bit address argument of a data command for a sector: the sector itself on a
// block-addressed card (its low 32 bits; SDUC sends bits 37:32 with CMD22 first), else the
// byte address.
inline ULONG sd_address_arg(const sd_card* sd, ULONGLONG sector)
{
    return sd_block_addressed(sd) ? ULONG(sector) : ULONG(sector * 512);
}
