// kc31 and kc31a board straps: configuration dwords 0x724 and 0x814 refine the options
// when `usingHwSetting` is set and 0x724 bit 24 is clear; kc31 then has the chip reload
// both dwords after each link-up through its autoload space.
#include "autoload.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "kc31_chip.h"

namespace {

constexpr USHORT CFG_STRAPS = 0x724;
constexpr USHORT CFG_STRAPS2 = 0x814;
constexpr USHORT CFG_L1SS_CTL1 = 0x160;

// Drive-strength codes of the straps' two-bit fields.
constexpr UCHAR drive_code[] = {1, 2, 5, 3};

// drive_code yields only 1, 2, 3 and 5, so the default case stands for 5.
UCHAR drive_bytes_1v8(UCHAR code)
{
    switch (code) {
    case 1: return 0x99;
    case 2: return 0xAA;
    case 3: return 0xB3;
    default: return 0xFE; // 5
    }
}

UCHAR drive_bytes_3v3(UCHAR code)
{
    switch (code) {
    case 1: return 0x13;
    case 5: return 0x7F;
    default: return 0x96; // 2 and 3
    }
}

// L1 substates are entered and left through the CLKREQ# signal, so any L1SS flag overrides a
// forced CLKREQ. It runs after apply_chip_rows so that it also overrides the strap's choice.
void no_clkreq_with_l1ss(option& o)
{
    if (o.dev_flags & DEV_FLAGS_L1SS)
        o.force_clkreq_0 = 0;
}

// The rows that only kc31 and kc31a have; the rest are the generic strap rows.
void apply_chip_rows(cr* cr, ULONG d724, ULONG d814)
{
    option& o = cr->option;
    o.card_drive_sel &= 0x7F;
    // For d724 = 0x08000000, bits 27:26 are 2, which selects code 5, and clock, command and data
    // all get 0xFE.
    o.sd30DriveSel1v8 = drive_code[(d724 >> 26) & 3];
    o.sd30_clk_drive_sel_1v8 = o.sd30_cmd_drive_sel_1v8 = o.sd30_dat_drive_sel_1v8 = drive_bytes_1v8(o.sd30DriveSel1v8);

    TAV_TRACE(TAV_DBG_CHIP, "dw in 0x814: 0x%x\n", d814);
    o.rtd3_en = UCHAR((d814 >> 1) & 1);
    // For d814 = 0x60, bits 6:5 are 3, which selects code 3 and the byte 0x96.
    o.sd30DriveSel3v3 = drive_code[(d814 >> 5) & 3];
    o.sd30_clk_drive_sel_3v3 = o.sd30_cmd_drive_sel_3v3 = o.sd30_dat_drive_sel_3v3 = drive_bytes_3v3(o.sd30DriveSel3v3);
    // A set bit adds the flag; a clear one leaves the option as it was.
    if (d814 & (1u << 14))
        o.dev_flags |= DEV_FLAG_SD_CD_WP_REVERSE_EN;
    if (kc31_is_kc31a(cr)) {
        // A clear bit 18 asks for forced CLKREQ, but an L1 substate already enabled in the low
        // four bits of 0x160 takes it back.
        if (!(d814 & (1u << 18)))
            o.force_clkreq_0 = 1;
        ULONG l1ss = 0;
        cr_rd_cfg32(cr, CFG_L1SS_CTL1, &l1ss);
        if (l1ss & 0x0F)
            o.force_clkreq_0 = 0;
        if (d814 & (1u << 20))
            o.cq_rand_enable = o.cq_seq_enable = o.cq_cache_enable = 1;
    }
}

} // namespace

// All three successful paths run kc31_auto_load before autoload_close_cfg_write; only the path
// that applies the straps passes entries to load.
int kc31_init_from_hw(cr* cr)
{
    option& o = cr->option;
    if (o.usingHwSetting == 0) {
        if (kc31_auto_load(cr, nullptr, 0) != 0) {
            CR_FAIL(cr);
            return CR_FAIL_STEP;
        }
        return autoload_close_cfg_write(cr);
    }
    ULONG d724 = 0, d814 = 0;
    if (cr_rd_cfg32(cr, CFG_STRAPS, &d724) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    TAV_TRACE(TAV_DBG_CHIP, "dw in 0x724: 0x%x\n", d724);
    if (cr_rd_cfg32(cr, CFG_STRAPS2, &d814) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    // With bit 24 set the strap fields are ignored, and the options keep their values except for
    // the CLKREQ rule.
    if (d724 & (1u << 24)) {
        no_clkreq_with_l1ss(o);
        if (kc31_auto_load(cr, nullptr, 0) != 0) {
            CR_FAIL(cr);
            return CR_FAIL_STEP;
        }
        return autoload_close_cfg_write(cr);
    }
    if (cr_init_generic_options_from_hw(cr) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    apply_chip_rows(cr, d724, d814);
    no_clkreq_with_l1ss(o);

    // The third field is the byte-lane bit, 1 << (address & 3), so 0x726 has 0x04. A d724 of
    // 0x12345678 is stored as 0x78, 0x56, 0x34, 0x12. Byte 0x817 comes first because its 0x80
    // opens the strap writes to 0x814, so the top byte of d814 is not among the entries.
    const kc31_autoload_cfg entries[] = {
        {0x817, 0, 0x08, 0x80},
        {0x724, 0, 0x01, UCHAR(d724)},       {0x725, 0, 0x02, UCHAR(d724 >> 8)},
        {0x726, 0, 0x04, UCHAR(d724 >> 16)}, {0x727, 0, 0x08, UCHAR(d724 >> 24)},
        {0x814, 0, 0x01, UCHAR(d814)},       {0x815, 0, 0x02, UCHAR(d814 >> 8)},
        {0x816, 0, 0x04, UCHAR(d814 >> 16)},
    };
    if (kc31_auto_load(cr, entries, ARRAYSIZE(entries)) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    cr_patch_hw_setting(cr);
    return autoload_close_cfg_write(cr);
}
