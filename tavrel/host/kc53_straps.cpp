// kc53's hardware settings at initialisation. With `usingHwSetting` clear only the autoload
// space is written. Otherwise the efuse's validity V (byte 0 bits 3:2) and configuration
// byte 0x816 bits 1:0 (D) decide where the options come from: the configuration straps
// (copied into the autoload registers), the copy in the autoload registers, or nothing.
// A blank efuse with D = 2 asks for the strap image to be burned into the efuse; that
// happens only where the Kc53EfuseProgramEnable setting allows it, and the burned bytes are
// read back and compared (a mismatch fails the start). Without the setting the straps are
// taken as for D = 1 and the efuse stays blank. The step ends with the efuse's power-on
// reset released, the autoload space written and the configuration write enable closed.
#include "autoload.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc32_chip.h"
#include "kc53_efuse.h"

namespace {

constexpr USHORT REG_EFUSE_POWER = 0xFF78;   // bits 1:0 power, bit 2 power-on reset, bit 3 load
constexpr USHORT REG_STRAP_COPY_D = 0xFF12;  // the copy of configuration byte 0x816
constexpr USHORT REG_STRAP_COPY_724 = 0xFF0C; // 0xFF0C..0xFF0F: dword 0x724, low byte first
constexpr USHORT REG_STRAP_COPY_814 = 0xFF10; // 0xFF10, 0xFF11: bytes 0x814, 0x815
constexpr ULONG CAP_SDR50 = 0x0200, CAP_DDR50 = 0x0400, CAP_SDR104 = 0x0800, CAP_DDR200 = 0x1000, CAP_MMC = 0x0007;

// A two-bit drive selection and the pad byte of each supply.
constexpr UCHAR drive_sel[4] = {3, 2, 5, 1};
UCHAR pad_1v8(UCHAR sel) { return sel == 1 ? 0x99 : sel == 2 ? 0x3A : sel == 5 ? 0xE6 : 0xB3; }
UCHAR pad_3v3(UCHAR sel) { return sel == 1 ? 0x13 : sel == 5 ? 0x7F : 0x96; }
constexpr UCHAR ssc_depth_a[4] = {3, 4, 5, 2};
constexpr UCHAR ssc_depth_b[4] = {4, 5, 6, 3};

void kc53_auto_load(cr* cr)
{
    cr_wr_reg(cr, AUTOLOAD_HEADER, AUTOLOAD_VALID, AUTOLOAD_VALID);
    autoload_write_relink(cr);
    autoload_write_subsystem_ids(cr);
}

void clear_caps(ULONG& cap, ULONG s)
{
    if (s & (1u << 21))
        cap &= ~CAP_SDR50;
    if (s & (1u << 20))
        cap &= ~CAP_DDR50;
    if (s & (1u << 19))
        cap &= ~CAP_SDR104;
    if (s & (1u << 18))
        cap &= ~CAP_DDR200;
}

// Configuration dword 0x724 (S) and bits 15:0 of 0x814 (T). kc53 sets a bit to turn a
// mode off, and its L1 ASPM strap is active low.
void decode(cr* cr, ULONG s, ULONG t)
{
    option& o = cr->option;
    if (((s >> 30) & 3) != 3)
        o.lun_mode = 3 - ((s >> 30) & 3);
    o.dev_aspm_val = o.force_host_aspm_val = UCHAR((((s >> 29) & 1) ^ 1) << 1 | ((s >> 28) & 1));
    if (o.dev_flags & DEV_FLAG_FORCE_HOST_ASPM_EN)
        cr->host_aspm_val = o.force_host_aspm_val;
    o.sd30DriveSel1v8 = drive_sel[(s >> 22) & 3];
    o.sd30_clk_drive_sel_1v8 = o.sd30_cmd_drive_sel_1v8 = o.sd30_dat_drive_sel_1v8 = pad_1v8(o.sd30DriveSel1v8);
    o.sd30DriveSel3v3 = drive_sel[(s >> 16) & 3];
    o.sd30_clk_drive_sel_3v3 = o.sd30_cmd_drive_sel_3v3 = o.sd30_dat_drive_sel_3v3 = pad_3v3(o.sd30DriveSel3v3);
    ULONG cap = cr->cm->group.capability;
    clear_caps(cap, s);
    o.asic_sd_sdr104_clk = 206 - 4 * ((s >> 13) & 7);
    o.asic_sd_sdr50_clk = 98 - 2 * ((s >> 10) & 7);
    o.asic_sd_ddr200_clk = 360 - 14 * ((s >> 8) & 3);
    o.express_wp_ignore = (s & 0xC0) != 0 ? 1 : 0;
    o.ssc_depth_sd_sdr104 = o.ssc_depth_sd_sdr50 = ssc_depth_a[(s >> 4) & 3];
    o.ssc_depth_sd_hs = o.ssc_depth_mmc_52m = ssc_depth_b[(s >> 2) & 3];
    o.asic_sd_hs_clk = o.asic_mmc_52m_clk = 98 - 4 * (s & 3);

    o.auto_delink_en = (t >> 7) & 1;
    if (t & (1u << 6))
        o.cq_rand_enable = o.cq_seq_enable = o.cq_cache_enable = 1;
    o.led_always_on = UCHAR((t >> 5) & 1);
    cm* m = cr->cm;
    if (t & (1u << 4)) {
        cap |= CAP_MMC;
        o.support_mmc = 1;
        m->group.card_mask = UCHAR(cr->group.card_mask & 1);
    } else {
        cap &= ~CAP_MMC;
        o.support_mmc = 0;
        m->group.card_mask = UCHAR(cr->group.card_mask & ((cap & ~CAP_MMC) != 0 ? 1 : 0));
    }
    m->group.capability = cr->group.capability & cap;
    o.rtd3_en = UCHAR((t >> 3) & 1);
    if (t & (1u << 2))
        o.dev_flags |= DEV_FLAG_SD_CD_WP_REVERSE_EN;
    o.force_clkreq_0 = t & 1;
    o.rtd3_skip_ff7f_b6 = UCHAR((t >> 11) & 1);
    o.smbus_en = UCHAR((t >> 14) & 1);
    o.express_relink_fixed = UCHAR((t >> 15) & 1);
}

// The options from the configuration straps; image bytes 6..12 take them.
int options_from_hw(cr* cr, kc53_efuse_image* image)
{
    ULONG s = 0, t = 0;
    if (cr_rd_cfg32(cr, 0x724, &s) != 0 || cr_rd_cfg32(cr, 0x814, &t) != 0)
        return KC31_FAIL(cr);
    for (int i = 0; i < 4; i++)
        image->straps_724[i] = UCHAR(s >> (8 * i));
    for (int i = 0; i < 3; i++)
        image->straps_814[i] = UCHAR(t >> (8 * i));
    decode(cr, s, t);
    return 0;
}

// The options from the copy in the autoload registers; none when the copy of 0x816 says
// it holds nothing.
int options_from_reg(cr* cr)
{
    UCHAR d = 0;
    if (cr_rd_reg(cr, REG_STRAP_COPY_D, &d) != 0)
        return KC31_FAIL(cr);
    if ((d & 3) == 0) {
        TAV_TRACE(TAV_DBG_CHIP, "0xFF12(0x816) invalid value : 0x%x\n", d);
        return 0;
    }
    TAV_TRACE(TAV_DBG_CHIP, "0xFF12(0x816) is : 0x%x\n", d);
    ULONG s = 0, t = 0;
    for (int i = 3; i >= 0; i--) {
        UCHAR b = 0;
        if (cr_rd_reg(cr, USHORT(REG_STRAP_COPY_724 + i), &b) != 0)
            return KC31_FAIL(cr);
        s |= ULONG(b) << (8 * i);
    }
    for (int i = 0; i < 2; i++) {
        UCHAR b = 0;
        if (cr_rd_reg(cr, USHORT(REG_STRAP_COPY_814 + i), &b) != 0)
            return KC31_FAIL(cr);
        t |= ULONG(b) << (8 * i);
    }
    decode(cr, s, t);
    return 0;
}

int straps_copied(cr* cr, kc53_efuse_image* image)
{
    if (options_from_hw(cr, image) != 0)
        return CR_FAIL_STEP;
    return kc53_store_content_to_reg(cr, *image);
}

// The first start of a blank efuse with D = 2: the strap image is burned (validity 2) and
// verified, then copied as the straps are.
int program_efuse(cr* cr, kc53_efuse_image* image)
{
    image->header = KC53_EFUSE_VALID;
    if (options_from_hw(cr, image) != 0 || kc53_store_content_to_efuse(cr, image) != 0)
        return CR_FAIL_STEP;
    cr_wr_reg(cr, REG_EFUSE_POWER, 0x08, 0x00);
    TAV_TRACE(TAV_DBG_CHIP, "Set load efuse!\n");
    return kc53_store_content_to_reg(cr, *image);
}

int decide(cr* cr, UCHAR valid, UCHAR d)
{
    kc53_efuse_image image{};
    if (valid >= 2) {
        if (d != 3)
            return options_from_reg(cr);
        TAV_TRACE(TAV_DBG_CHIP, "0x816 = 0x03,bypass efuse value!\n");
        return straps_copied(cr, &image);
    }
    if (valid == 1) {
        TAV_TRACE(TAV_DBG_CHIP, "Efuse valid undefined!\n");
        return 0;
    }
    if (d == 0)
        return 0;
    if (d == 2) {
        if (cr->option.patch_flags & PATCH_FLAG_KC53_EFUSE_PROGRAM)
            return program_efuse(cr, &image);
        TAV_TRACE(TAV_DBG_CHIP, "efuse programming not enabled: straps taken, efuse left blank\n");
    }
    return straps_copied(cr, &image);
}

} // namespace

int kc53_init_from_hw(cr* cr)
{
    if (!cr->option.usingHwSetting) {
        kc53_auto_load(cr);
        return 0;
    }
    cr_wr_reg(cr, REG_EFUSE_POWER, 0x07, 0x07);
    tav_stall_us(1);
    TAV_TRACE(TAV_DBG_CHIP, "Enable efuse por & efuse pow!\n");
    UCHAR header = 0;
    if (kc53_efuse_read(cr, 0, &header) != 0)
        return CR_FAIL_STEP;
    const UCHAR valid = UCHAR((header >> 2) & 3);
    TAV_TRACE(TAV_DBG_CHIP, "Load efuse valid: 0x%x\n", valid);
    ULONG t = 0;
    if (cr_rd_cfg32(cr, 0x814, &t) != 0)
        return KC31_FAIL(cr);
    TAV_TRACE(TAV_DBG_CHIP, "DW from 0x814: 0x%x\n", t);
    if (decide(cr, valid, UCHAR((t >> 16) & 3)) != 0)
        return KC31_FAIL(cr);
    cr_wr_reg(cr, REG_EFUSE_POWER, 0x04, 0x00);
    TAV_TRACE(TAV_DBG_CHIP, "Disable efuse por!\n");
    kc53_auto_load(cr);
    return autoload_close_cfg_write(cr);
}
