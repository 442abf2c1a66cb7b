// Decoding of responses and card registers; no chip access here.
#include "sd_registers.h"

#include "frame/trace.h"
#include "sd_modes.h"

// Turns raw response bytes and register images into status, capacity, clock and time-out values.
// The functions work on caller-supplied buffers and on the sd_card block, and mostly report
// failure through a non-zero return. They meet in that block: capacity needs raw_csd, sd_type and
// capacity_type set beforehand, and the erase time-out uses the fields that the SD status parser
// stores.
int sd_judge_response(sd_card* sd, ULONG index, ULONG arg, UCHAR rsp_type, const UCHAR* rsp, UCHAR stat1)
{
    index &= 0x3F;
    if (rsp[0] >= 0x40) { // transmission bit set: not a card's response
        sd->sd_err_flag |= SD_ERR_RSP;
        return 1;
    }
    if (!(rsp_type & 0x04) && (stat1 & 0x80)) {
        sd->sd_err_flag |= SD_ERR_CRC;
        return 1;
    }
    // This response is a task bitmap rather than a card status, so it must leave before the
    // error-bit checks below.
    if (index == 13 && (arg & 0x8000)) {
        sd->sd_task_status = ULONG(rsp[1]) << 24 | ULONG(rsp[2]) << 16 | ULONG(rsp[3]) << 8 | rsp[4];
        return 0;
    }
    if ((rsp_type != SD_RSP_R1 && rsp_type != SD_RSP_R1B) || index == 3 || index == 8)
        return 0;
    if (index != 12 && (rsp[1] & 0x80))
        return 1; // OUT_OF_RANGE (CMD12 may report it for a read that ran past the end)
    // Mask 0x7D omits bit 7, judged above, and bit 1, the card-locked state, so a locked card
    // still passes.
    if (rsp[1] & 0x7D) {
        TAV_TRACE(TAV_DBG_SD, "rsp[1]: 0x%02x\n", rsp[1]);
        return 1;
    }
    if (rsp[2] != 0) {
        TAV_TRACE(TAV_DBG_SD, "rsp[2]: 0x%02x\n", rsp[2]);
        return 1;
    }
    if (rsp[3] & 0x80) {
        TAV_TRACE(TAV_DBG_SD, "rsp[3]: 0x%02x\n", rsp[3]);
        return 1;
    }
    // Status bit 8; every earlier return leaves the previous value in place.
    sd->ready_for_data = rsp[3] & 0x01;
    return 0;
}

int sd_csd_capacity(sd_card* sd, ULONGLONG* capacity)
{
    const UCHAR* c = sd->raw_csd;
    const UCHAR structure = c[0] >> 6;
    if (mmc_in_mode(sd->sd_type, SD_TYPE_MMC_SECTOR)) {
        *capacity = 0; // EXT_CSD gives it
        return 0;
    }
    if (!sd_is_mmc(sd->sd_type) && (sd->capacity_type & SD_CAP_BLOCK_ADDRESSED) && structure != 0) {
        ULONG c_size;
        if (sd->capacity_type & SD_CAP_UC) {
            if (structure != 2) {
                // With the flag gone, a repeated call no longer takes this branch.
                sd->capacity_type &= ~SD_CAP_UC;
                return 1;
            }
            c_size = ULONG(c[6] & 0x0F) << 24 | ULONG(c[7]) << 16 | ULONG(c[8]) << 8 | c[9];
        } else {
            // C_SIZE counts units of 1024 sectors, less one: 15159 gives 15160 * 1024 = 15523840
            // sectors.
            c_size = ULONG(c[7] & 0x3F) << 16 | ULONG(c[8]) << 8 | c[9];
        }
        *capacity = (ULONGLONG(c_size) + 1) * 1024;
        return 0;
    }
    const ULONG c_size = ULONG(c[6] & 0x03) << 10 | ULONG(c[7]) << 2 | c[8] >> 6;
    const ULONG mult = ULONG(c[9] & 0x03) << 1 | c[10] >> 7;
    const ULONG read_bl_len = c[5] & 0x0F;
    // The result is in 512-byte sectors: C_SIZE 4095, multiplier code 7 and READ_BL_LEN 10 give
    // 4096 << 9 = 2097152, then << 1 = 4194304.
    ULONGLONG sectors = (ULONGLONG(c_size) + 1) << (mult + 2);
    // READ_BL_LEN below 9 would shift right; a block length below 512 bytes is not valid.
    if (read_bl_len < 9)
        return 1;
    *capacity = sectors << (read_bl_len - 9);
    return 0;
}

int sd_csd_clock(UCHAR tran_speed, bool asic, ULONG* clock)
{
    if ((tran_speed & 0x07) != 0x02)
        return 2;
    // The unit bits are dropped and the thresholds tested from the top down: 0x32 becomes 0x30 and
    // selects 47 or 4, 0x2A becomes 0x28 and selects 39 or 3.
    const UCHAR value = tran_speed & 0xF8;
    if (value >= 0x30)
        *clock = asic ? 47 : 4;
    else if (value == 0x28)
        *clock = asic ? 39 : 3;
    else if (value == 0x20)
        *clock = asic ? 29 : 2;
    else if (value >= 0x10)
        *clock = asic ? 23 : 1;
    else if (value == 0x08)
        *clock = asic ? 19 : 1;
    else
        return 1;
    return 0;
}

int sd_parse_sd_status(sd_card* sd, const UCHAR* s)
{
    const ULONG card_type = ULONG(s[2]) << 8 | s[3];
    TAV_TRACE(TAV_DBG_SD, "sd_card_type = 0x%04x\n", card_type);
    sd->sd_au_size = s[10] >> 4;
    sd->sd_erase_size = USHORT(ULONG(s[11]) << 8 | s[12]);
    // One byte holds two fields: the time-out in the upper six bits, the offset in the lower two.
    sd->sd_erase_timeout = s[13] >> 2;
    sd->sd_erase_offset = s[13] & 0x03;
    sd->sd_uhs_au_size = s[14] & 0x0F;
    TAV_TRACE(TAV_DBG_SD, "sd_au_size = 0x%02x\n", sd->sd_au_size);
    TAV_TRACE(TAV_DBG_SD, "sd_uhs_au_size = 0x%02x\n", sd->sd_uhs_au_size);
    TAV_TRACE(TAV_DBG_SD, "sd_erase_size = 0x%04x\n", sd->sd_erase_size);
    TAV_TRACE(TAV_DBG_SD, "sd_erase_timeout = 0x%02x\n", sd->sd_erase_timeout);
    TAV_TRACE(TAV_DBG_SD, "sd_erase_offset = 0x%02x\n", sd->sd_erase_offset);
    return card_type == 1 || card_type == 2;
}

int sd_scr_cmd_support(const UCHAR* scr, ULONG command)
{
    const UCHAR support = scr[3] & 0x0F;
    const bool spec4 = (scr[2] & 0x04) != 0;
    TAV_TRACE(TAV_DBG_SD, "cmd_support=%#x\n", support);
    switch (command) {
    case 20:
        return support & 0x1;
    case 23:
        return support & 0x2;
    case 48:
    case 49:
        return (support & 0x4) && spec4 ? 1 : 0;
    case 58:
    case 59:
        return (support & 0x8) && spec4 ? 1 : 0;
    default:
        return 0;
    }
}

ULONG sd_erase_timeout_ms(const sd_card* sd, ULONG fallback)
{
    // Sectors per allocation unit, indexed by the card's code. From code 11 on the sizes no longer
    // simply double, so a shift could not replace the table; 0 means undefined.
    static constexpr ULONG au_sectors[16] = {0,    32,    64,    128,   256,   512,   1024,  2048,
                                             4096, 8192,  16384, 24576, 32768, 49152, 65536, 131072};
    // Also keeps the division by sd_erase_size below from dividing by zero.
    if (sd->sd_erase_size == 0 || sd->sd_erase_timeout == 0)
        return fallback;
    const UCHAR code = sd_is_uhs2(sd->sd_type) || sd_is_uhs1(sd->sd_type) ? sd->sd_uhs_au_size : sd->sd_au_size;
    const ULONG au = au_sectors[code & 0x0F];
    if (au == 0)
        TAV_TRACE(TAV_DBG_SD, "Au size not defined!\n");
    if (sd_is_mmc(sd->sd_type) || !(sd->capacity_type & SD_CAP_HCXC) || au == 0)
        return fallback;
    // A reversed range is no erase this driver would send; it gets the fallback rather
    // than a wrapped count.
    if (sd->erase_end < sd->erase_start)
        return fallback;
    // The end is exclusive and a partial unit counts whole: 8193 sectors with 8192 per unit make
    // 2.
    const ULONGLONG erase_au = (ULONGLONG(sd->erase_end) - sd->erase_start + au - 1) / au;
    TAV_TRACE(TAV_DBG_SD, "erase_au = 0x%08x\n", ULONG(erase_au));
    // Milliseconds per unit, rounded up: 1 s for 16 units gives 1015 / 16 = 63. Two units with an
    // offset of 2 s then need 2 * 63 + 2000 = 2126 ms.
    const ULONGLONG per_au = (ULONGLONG(sd->sd_erase_timeout) * 1000 + sd->sd_erase_size - 1) / sd->sd_erase_size;
    const ULONGLONG calc = erase_au * per_au + ULONGLONG(sd->sd_erase_offset) * 1000;
    TAV_TRACE(TAV_DBG_SD, "timeout_calc = 0x%08x\n", ULONG(calc));
    // The fallback is the lower bound, and a larger result saturates at 32 bits instead of
    // wrapping.
    const ULONG result = calc > fallback ? (calc > 0xFFFFFFFFull ? 0xFFFFFFFFu : ULONG(calc)) : fallback;
    TAV_TRACE(TAV_DBG_SD, "timeout_final = 0x%08x\n", result);
    return result;
}

// The buffer must reach at least byte 308.
mmc_ext_csd_info mmc_parse_ext_csd(const UCHAR* e, bool sector_mode)
{
    mmc_ext_csd_info info = {};
    info.cq_support = e[308] & 0x01;
    info.cq_depth = e[307] & 0x1F;
    info.cache_support = (e[249] | e[250] | e[251] | e[252]) != 0;
    if (sector_mode)
        info.sectors = ULONG(e[212]) | ULONG(e[213]) << 8 | ULONG(e[214]) << 16 | ULONG(e[215]) << 24;
    // Byte mode ignores the card's byte and uses 0x03, which the tests below resolve to HS52.
    info.device_type = sector_mode ? UCHAR(e[196] & 0x3F) : UCHAR(0x03);
    if (info.device_type & 0x10)
        info.type_bits = SD_TYPE_MMC_HS200;
    else if (info.device_type & 0x04)
        info.type_bits = SD_TYPE_MMC_DDR52;
    else if (info.device_type & 0x02)
        info.type_bits = SD_TYPE_MMC_HS52;
    else
        info.type_bits = SD_TYPE_MMC_HS26;
    return info;
}
