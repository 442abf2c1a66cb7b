// kc41, kc41a, kc42 and kc42a: option defaults and chip constants, one table row per chip
// over the common defaults, and the interrupt-enable word the initialisation programs.
#include <ids/kc_chips.h>

#include "core/cr.h"
#include "kc41_chip.h"

namespace {

// The values that differ between the four chips; a zero in a `keep` column means the
// common default stays.
struct kc41_defaults {
    // ORed into the common flags, so a row can add flags but cannot clear one that the common
    // defaults set.
    ULONG dev_flags;
    UCHAR ltr_l1off_snooze_sspwrgate, reg_0xfe76, ltr_l1off_sspwrgate;
    ULONG sd40_nfcu;
    UCHAR drive_3v3;
    // Zero is a usable threshold, so these two flags, not the value, say whether the row replaces
    // the default: kc41a has set_400 with a threshold of 0 and gets 0, while kc41 has both flags
    // false and keeps the defaults.
    bool set_400, set_800;
    UCHAR sd_400mA_ocp_thd, sd_800mA_ocp_thd;
    UCHAR sdr104_tx, ddr50_tx; // 0: keep
    // Zero leaves the default here as well, so a row can turn one of these on but cannot force it
    // off.
    UCHAR sd40_oobs_autok_en, polling_oobs_en, dev_aspm_mode, dev_aspm_val, mem_pwr_cut_en;
    UCHAR ocp_glitch, stb_lh_time, eidle_num;
    cr_phy_values phy; // 0: keep the common default
};

// Rows stand in the order kc41, kc41a, kc42, kc42a, which the init functions at the end index by
// number. The initialisers are positional, so a new member must get its value at the same place in
// all four.
constexpr kc41_defaults rows[] = {
    {0x142D6300, 0xAC, 0xF7, 0xAF, 8, 0x96, false, false, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x55, 0xFF, 7,
     {0xBA43, 0x713F, 0x041F, 0xC152, 0x4600, 0, 0, 0x4FE4, 0xFE6C, 0, 0x0824, 0x78EB, 0, 0x2608, 0x2497, 0x7C69, 0x4820, 0x09C2, 0xE21D, 0x2408}},
    {0x542F6300, 0xF8, 0xFF, 0xFF, 8, 0x96, true, true, 0, 4, 0, 11, 1, 1, 2, 0, 0, 0x5F, 0x7F, 1,
     {0xBA42, 0x713F, 0x0A1F, 0xC4EB, 0x4600, 0, 0, 0x57E4, 0xFE6C, 0x2546, 0x0004, 0x5C7F, 0, 0x2608, 0x04DF, 0xEC7B, 0x0820, 0x09F2, 0xE21D, 0x2408}},
    {0xD42F6300, 0xF8, 0xFF, 0xFF, 64, 0x94, true, true, 2, 6, 1, 0, 1, 0, 0, 3, 0, 0x5F, 0x7F, 1,
     {0, 0, 0, 0x2748, 0x4600, 0, 0, 0, 0xFE6C, 0, 0x99FF, 0, 0, 0x2608, 0x0497, 0x6C7B, 0x0820, 0x09F2, 0xE21D, 0x2408}},
    {0xD42F6300, 0xF8, 0xFF, 0xFF, 64, 0x94, true, true, 0, 5, 25, 11, 1, 1, 2, 3, 1, 0x5F, 0x7F, 1,
     {0, 0x713F, 0x041F, 0x2748, 0x4600, 0, 0, 0, 0x3902, 0x2546, 0x99FF, 0x78EB, 0, 0x2608, 0x2497, 0x6C7B, 0x0820, 0x09F2, 0xE21D, 0x2408}},
};

// Because zero means "keep", a row cannot ask for a PHY value of 0 through this helper.
void keep_or(USHORT* field, USHORT value)
{
    if (value != 0)
        *field = value;
}

void apply(cr* cr, const kc41_defaults& d)
{
    // Must come first: the flags below are ORed into its result, and each column that is skipped
    // relies on the default it set.
    cr_init_generic_options(cr);
    option& o = cr->option;
    o.dev_flags |= d.dev_flags;
    o.sd40_ctl = 0x91821000;
    // With this at 0, kc41_init_from_cfg returns before the LTR setup.
    o.ltr_en = 1;
    o.ltr_active_latency = 0x883C;
    o.ltr_idle_latency = 0x892C;
    o.ltr_l1off_latency = 0x9003;
    o.obff_en = o.clkreq_bypass_short = o.l1_ss_FE49_en = o.phy_optimize = 0;
    o.ltr_l1off_snooze_sspwrgate = d.ltr_l1off_snooze_sspwrgate;
    o.reg_0xfe76 = d.reg_0xfe76;
    o.ltr_l1off_sspwrgate = d.ltr_l1off_sspwrgate;
    o.sd40_initial_retry_enable = 1;
    o.aux_pwr_exist = 1;
    o.sd40_nfcu = d.sd40_nfcu;
    o.l1_snooze_delay = 1;
    o.n_lss_dir = 0;
    o.sd30_clk_drive_sel_3v3 = o.sd30_cmd_drive_sel_3v3 = o.sd30_dat_drive_sel_3v3 = d.drive_3v3;
    o.sd30_clk_drive_sel_1v8 = o.sd30_cmd_drive_sel_1v8 = o.sd30_dat_drive_sel_1v8 = 0xB3;
    if (d.set_400)
        o.sd_400mA_ocp_thd = d.sd_400mA_ocp_thd;
    if (d.set_800)
        o.sd_800mA_ocp_thd = d.sd_800mA_ocp_thd;
    if (d.sdr104_tx != 0)
        o.sd_sdr104_default_tx_phase = d.sdr104_tx;
    o.sd_sdr50_default_tx_phase = 29;
    if (d.ddr50_tx != 0)
        o.sd_ddr50_default_tx_phase = d.ddr50_tx;
    o.sdr_tx_tuning_en = 1;
    o.sd40_phy_opt = 0x30;
    if (d.sd40_oobs_autok_en)
        o.sd40_oobs_autok_en = 1;
    if (d.polling_oobs_en)
        o.polling_oobs_en = 1;
    if (d.dev_aspm_mode)
        o.dev_aspm_mode = d.dev_aspm_mode;
    if (d.dev_aspm_val)
        o.dev_aspm_val = d.dev_aspm_val;
    if (d.mem_pwr_cut_en)
        o.mem_pwr_cut_en = 1;

    cr_phy_values& p = cr->phy;
    const cr_phy_values& v = d.phy;
    // Entry i here is paired with entry i of the values list, so both must name the members in the
    // same order. The assertion compares only the number of fields with the structure's size and
    // does not notice a swap.
    USHORT* const fields[] = {&p.r00, &p.r01, &p.r02, &p.r03, &p.r05, &p.r06, &p.r07, &p.r08, &p.r19, &p.r1a, &p.r1d,
                              &p.r1e, &p.r1e_l1ss_off, &p.r82, &p.r85, &p.r87, &p.r88, &p.r90, &p.r92, &p.r82_patch};
    const USHORT values[] = {v.r00, v.r01, v.r02, v.r03, v.r05, v.r06, v.r07, v.r08, v.r19, v.r1a, v.r1d,
                             v.r1e, v.r1e_l1ss_off, v.r82, v.r85, v.r87, v.r88, v.r90, v.r92, v.r82_patch};
    static_assert(sizeof(fields) / sizeof(fields[0]) == sizeof(cr_phy_values) / sizeof(USHORT), "every PHY value has a column");
    for (ULONG i = 0; i < sizeof(fields) / sizeof(fields[0]); i++)
        keep_or(fields[i], values[i]);
    // These three have no "keep" value: whatever the row holds is stored, zero included.
    cr->ocp_glitch = d.ocp_glitch;
    cr->stb_lh_time = d.stb_lh_time;
    cr->eidle_num = d.eidle_num;
}

} // namespace

// Looked up from the device ID on each call, so the ID must be set beforehand. An unknown ID gives
// `other`, which kc41_init_cr takes through its final else branches.
kc41_chip kc41_which(const cr* cr)
{
    switch (cr->device_id) {
    case ids::KC41_DEVICE_ID:
        return kc41_chip::kc41;
    case ids::KC41A_DEVICE_ID:
        return kc41_chip::kc41a;
    case ids::KC42_DEVICE_ID:
        return kc41_chip::kc42;
    case ids::KC42A_DEVICE_ID:
        return kc41_chip::kc42a;
    default:
        return kc41_chip::other;
    }
}

// kc41_init_cr uses this for the steps only kc41a and kc42a take, such as powering off the efuse
// at the end.
bool kc41_is_a_variant(const cr* cr)
{
    const kc41_chip c = kc41_which(cr);
    return c == kc41_chip::kc41a || c == kc41_chip::kc42a;
}

USHORT kc41_reg_wake(const cr* cr) { return kc41_is(cr, kc41_chip::kc41) ? 0xFF46 : 0xFF7E; }
// The initialisation and the power-down sequence both take the address from here, so they work on
// the same register.
USHORT kc41_reg_power_saving(const cr* cr) { return kc41_is(cr, kc41_chip::kc41) ? 0xFF44 : 0xFF7C; }
USHORT kc41_reg_rtd3_marker(const cr* cr) { return kc41_is(cr, kc41_chip::kc41a) ? 0xFF2C : 0xFF3C; }

// The row is fixed by the function called, not by the device ID.
void kc41_init_options(cr* cr) { apply(cr, rows[0]); }
void kc41a_init_options(cr* cr) { apply(cr, rows[1]); }
void kc42_init_options(cr* cr) { apply(cr, rows[2]); }
void kc42a_init_options(cr* cr) { apply(cr, rows[3]); }
