// kc51's UHS-II PHY work through its banked PHY access: the read-out of the PHY's
// calibration results, the patch lists each speed range needs before the link trains in
// it, and the clock-detector limits from the configured reference clock. The lists are
// written as they stand and in order; their writes are not checked (a failed access is in
// the failure ring and the list goes on).
#include "core/cr.h"
#include "frame/trace.h"
#include "kc51_chip.h"
#include "kc51_uhs2.h"

namespace {

constexpr UCHAR PHY_CALIB = 0x41;       // bit 13 calibration done; bit 0 block reset
constexpr USHORT PHY_CALIB_OK = 0x2000;
constexpr UCHAR PHY_CALIB_READOUT = 0x6F; // 0x18 while the results are read out, then 0x08
constexpr UCHAR PHY_RANGE_SEL = 0x44;     // bit 15 (IC version 0) or bit 14: the range patch applies
constexpr USHORT PHY_RANGE_SEL_IC0 = 0x8000, PHY_RANGE_SEL_LATER = 0x4000;

// One PHY write of a patch list: a plain write when `mask` is 0, else a masked update of
// the bits in `mask`.
struct phy_step {
    UCHAR reg;
    // An update drops the bits of `value` outside `mask` and keeps the register's other bits. A
    // mask of 0 replaces all 16 bits, so it can't serve as a step that does nothing.
    USHORT mask;
    USHORT value;
};

// With asic_code 0 the calibration read-out and ranges A, C and D write nothing, and range B makes
// only its one analogue-bank step.
bool production(const cr* cr) { return cr->asic_code != 0; }

// The bank holds for the whole list. A masked step is a read followed by a write; if the read
// fails, kc51_update_phy16 skips the write, so that step is dropped whole and the next one still
// runs.
void run(cr* cr, const phy_step* steps, ULONG n, USHORT bank = KC51_PHY_BANK_D)
{
    for (ULONG i = 0; i < n; i++) {
        const phy_step& s = steps[i];
        if (s.mask == 0)
            kc51_wr_phy16(cr, bank, s.reg, s.value);
        else
            kc51_update_phy16(cr, bank, s.reg, s.mask, s.value);
    }
}

// Takes the length from the array, so a list can grow without touching its callers, and goes to
// bank D. The analogue-bank lists use the form above with a literal count of 1, which must change
// if they grow.
template <ULONG N> void run(cr* cr, const phy_step (&steps)[N]) { run(cr, steps, N); }

// Trace only: the figure is a constant from the caller and nothing is written to the PHY here.
void dcgain(USHORT value) { TAV_TRACE(TAV_DBG_CHIP, "RX EQ DCGAIN = %#x\n", value); }

// The polarity differs by version: version 0 clears bit 15, later ones set bit 14. Range B has no
// call of its own because range A runs before it, and range A from version 2 makes the same write
// as the first step of its head list.
void select_range_patch(cr* cr)
{
    if (cr->ic_version == 0)
        kc51_update_phy16(cr, KC51_PHY_BANK_D, PHY_RANGE_SEL, PHY_RANGE_SEL_IC0, 0);
    else
        kc51_update_phy16(cr, KC51_PHY_BANK_D, PHY_RANGE_SEL, PHY_RANGE_SEL_LATER, PHY_RANGE_SEL_LATER);
}

// --- range A, IC versions 0 and 1 ---
constexpr phy_step RANGE_A_PLAIN[] = {
    {0x7A, 0, 0x0080}, {0x73, 0, 0x0008}, {0x75, 0, 0x232A}, {0x78, 0, 0x0F93}, {0x7B, 0, 0xFC20}, {0x7C, 0, 0x07F5},
    {0x7E, 0, 0x0744}, {0x7D, 0, 0x2758}, {0x77, 0, 0x9003}, {0x7F, 0, 0xF841}, {0x79, 0, 0x37A7}, {0x6A, 0, 0x1083},
    {0x6B, 0, 0x47E3}, {0x4F, 0, 0x70D1}, {0x62, 0, 0x01EB}, {0x60, 0, 0x6406}, {0x66, 0, 0x2002}, {0x68, 0, 0x2518},
    {0x54, 0, 0x0780}, {0x69, 0, 0xC1B9}, {0x70, 0, 0x64E0}};
constexpr phy_step RANGE_A_EQ[] = {{0x76, 0xE000, 0xA000}, {0x71, 0x00E0, 0x00E0}, {0x6C, 0x0003, 0x0003}};
// Register 0x41 also holds the calibration-done and block-reset bits, so its step is masked to bit
// 1 alone.
constexpr phy_step RANGE_A_TAIL[] = {{0x64, 0x007C, 0x0004}, {0x64, 0x0400, 0x0400}, {0x41, 0x0002, 0x0000},
                                     {0x68, 0x8000, 0x0000}, {0x6B, 0x8000, 0x0000}, {0x42, 0x0020, 0x0020}};
constexpr phy_step RANGE_A_IC0_END[] = {{0x9D, 0x0001, 0x0001}};
// The same two steps close the version 2 list below.
constexpr phy_step RANGE_A_IC1_END[] = {{0x5C, 0x0003, 0x0000}, {0x9E, 0x0001, 0x0001}};

// --- range A from IC version 2 ---
constexpr phy_step RANGE_A_VC_HEAD[] = {
    {0x44, 0x4000, 0x4000}, {0x7A, 0, 0x0080}, {0x73, 0, 0x0008}, {0x73, 0xFFC0, 0x7BC0}};
// Later masked steps refine the plain writes before them, so the order counts. For example 0x6B is
// written as 0x47E3, then bits 15:11 become 0x2000, giving 0x27E3; 0x60 goes from 0x6406 to
// 0x4406.
constexpr phy_step RANGE_A_VC_BODY[] = {
    {0x75, 0, 0x218A},      {0x78, 0, 0x0F93},      {0x7C, 0, 0x07F5}, {0x79, 0, 0x37A7}, {0x7B, 0, 0xFC20},
    {0x7E, 0, 0x0744},      {0x7D, 0, 0x2758},      {0x77, 0, 0x9003}, {0x7F, 0, 0xF841}, {0x6A, 0, 0x1083},
    {0x6A, 0x0030, 0x0030}, {0x6A, 0x0006, 0x0002}, {0x6B, 0, 0x47E3}, {0x4F, 0, 0x70D1}, {0x62, 0, 0x01E3},
    {0x60, 0, 0x6406},      {0x66, 0, 0x2002},      {0x68, 0, 0x2528}, {0x54, 0, 0x0780}, {0x69, 0, 0xC1B9},
    {0x70, 0, 0x64E0},
    {0x76, 0xE000, 0xA000}, {0x71, 0x00E0, 0x00E0}, {0x9F, 0x0040, 0x0000}, {0x64, 0x007C, 0x0028},
    {0x64, 0x0400, 0x0400}, {0x41, 0x0002, 0x0000}, {0x74, 0, 0x3333},      {0x76, 0x003F, 0x0012},
    {0x60, 0xE000, 0x4000}, {0x70, 0xE000, 0x4000}, {0x68, 0xF800, 0x2000}, {0x6B, 0xF800, 0x2000},
    {0x6A, 0x8000, 0x8000}, {0x65, 0x8000, 0x8000}, {0x5C, 0x0003, 0x0000}, {0x9E, 0x0001, 0x0001}};

// --- range B (after range A), IC versions 0 and 1 ---
constexpr phy_step RANGE_B_FPGA_A[] = {{0x40, 0x001F, 0x0015}}; // analogue bank
// The masked steps build on what range A left: 0x6B holding 0x47E3 takes 0x01B9 in bits 9:0 and
// becomes 0x45B9. Without range A first, the untouched bits would be whatever the register held.
constexpr phy_step RANGE_B_BODY[] = {{0x68, 0x0006, 0x0004}, {0x76, 0x003F, 0x0035}, {0x4A, 0, 0xA010},
                                     {0x6A, 0x7000, 0x3000}, {0x6B, 0x03FF, 0x01B9}, {0x74, 0, 0xA64F}};
constexpr phy_step RANGE_B_IC1_A[] = {{0x77, 0x0007, 0x0002}}; // analogue bank
constexpr phy_step RANGE_B_IC1[] = {{0x70, 0xE000, 0x4000}};
constexpr phy_step RANGE_B_IC0[] = {{0x69, 0x0380, 0x0080}};

// --- range B from IC version 2 ---
constexpr phy_step RANGE_B_VC_HEAD[] = {
    {0x68, 0x0006, 0x0004}, {0x76, 0x003F, 0x002D}, {0x74, 0, 0x7777},      {0x62, 0x03C0, 0x03C0},
    {0x8B, 0x03C0, 0x0240}, {0x75, 0x000F, 0x0007}, {0x8B, 0x0006, 0x0002}, {0x4A, 0, 0xA010},
    {0x6A, 0x7000, 0x1000}, {0x6B, 0x03FF, 0x03E3}, {0x73, 0xFFC0, 0x8400}};
// Repeats four steps of range A's version 2 list with the same bits; the head list above changes
// other bits of these registers.
constexpr phy_step RANGE_B_VC_MID[] = {
    {0x68, 0xF800, 0x2000}, {0x6B, 0xF800, 0x2000}, {0x6A, 0x8000, 0x8000}, {0x65, 0x8000, 0x8000}};
// The steps on 0x78 and 0x7C touch bits 15:12 only. From version 3, kc51_sd40_change_rclk updates
// just bits 10:0 of both, so it leaves these settings in place.
constexpr phy_step RANGE_B_VC_IC3[] = {{0x70, 0xE000, 0x6000}, {0x7C, 0xC000, 0x0000}, {0x78, 0xC000, 0x0000},
                                       {0x7C, 0x3000, 0x0000}, {0x78, 0x3000, 0x2000}};
constexpr phy_step RANGE_B_VC_IC2[] = {{0x70, 0xE000, 0x4000}};
constexpr phy_step RANGE_B_VC_TAIL[] = {
    {0x68, 0x0070, 0x0020}, {0x61, 0x1800, 0x0000}, {0x65, 0x6000, 0x0000}, {0x64, 0x007C, 0x001C}};

// --- ranges C and D ---
constexpr phy_step RANGE_C_BODY[] = {
    {0x7A, 0, 0x0080}, {0x75, 0, 0x232A}, {0x78, 0, 0x0F93}, {0x7B, 0, 0xFC20}, {0x7C, 0, 0x07F5}, {0x7E, 0, 0x0744},
    {0x7D, 0, 0x3F58}, {0x7F, 0, 0xF841}, {0x79, 0, 0x37A7}, {0x6B, 0, 0x4699}, {0x4F, 0, 0x70D1}, {0x62, 0, 0x00AB},
    {0x40, 0, 0x1C00}, {0x60, 0, 0xA406}, {0x66, 0, 0x2002}, {0x68, 0, 0x250C}, {0x54, 0, 0x07B4}, {0x69, 0, 0xC1F9},
    {0x70, 0, 0x04E0}, {0x76, 0, 0xF032}, {0x4A, 0, 0xA011}, {0x63, 0, 0x607F}};
// Applied over the body list. The plain write of 0x63 also replaces the emphasis bits 2:0, which
// is why the emphasis has to be applied again afterwards.
constexpr phy_step RANGE_C_IC3[] = {
    {0x7D, 0, 0x1758}, {0x40, 0, 0x9C00},      {0x63, 0, 0x607A},      {0x64, 0, 0xFC9C}, {0x9F, 0, 0x0341},
    {0x6A, 0, 0x6083}, {0x65, 0x8000, 0x0000}, {0x78, 0x3000, 0x2000}, {0x74, 0, 0xA644}, {0x73, 0, 0xA008},
    {0x77, 0, 0x4002}};
// Range C's body values plus three more registers: 0x73, 0x77 and 0x74.
constexpr phy_step RANGE_D_BODY[] = {
    {0x7A, 0, 0x0080}, {0x73, 0, 0x0008}, {0x75, 0, 0x232A}, {0x78, 0, 0x0F93}, {0x7B, 0, 0xFC20}, {0x7C, 0, 0x07F5},
    {0x7E, 0, 0x0744}, {0x7D, 0, 0x3F58}, {0x7F, 0, 0xF841}, {0x79, 0, 0x37A7}, {0x6B, 0, 0x4699}, {0x4F, 0, 0x70D1},
    {0x62, 0, 0x00AB}, {0x40, 0, 0x1C00}, {0x60, 0, 0xA406}, {0x66, 0, 0x2002}, {0x68, 0, 0x250C}, {0x54, 0, 0x07B4},
    {0x77, 0, 0xF002}, {0x69, 0, 0xC1F9}, {0x70, 0, 0x04E0}, {0x76, 0, 0xF032}, {0x4A, 0, 0xA011}, {0x74, 0, 0xA643},
    {0x63, 0, 0x607F}};
constexpr phy_step RANGE_D_IC3[] = {
    {0x7D, 0, 0x1758}, {0x40, 0, 0x9C00}, {0x77, 0, 0x6002}, {0x63, 0, 0x607B},      {0x73, 0, 0xC008},
    {0x64, 0, 0xFC9C}, {0x9F, 0, 0x0341}, {0x6A, 0, 0x6083}, {0x65, 0x8000, 0x0000}, {0x78, 0x3000, 0x2000}};

// Emphasis by the level option (0 to 3; any other level reads as 0): PHY 0x60 bits 15:13
// and 0x63 bits 2:0.
struct emphasis {
    // Already in place at bits 15:13, not shifted down: 0x6000 is field value 3.
    USHORT r60;
    UCHAR r63;
};
using emphasis_table = emphasis[4];
constexpr emphasis_table EMPHASIS_C = {{0x8000, 0}, {0x8000, 1}, {0x6000, 3}, {0x6000, 3}};
constexpr emphasis_table EMPHASIS_C_IC3 = {{0xC000, 0}, {0xC000, 2}, {0xA000, 3}, {0xA000, 3}};
constexpr emphasis_table EMPHASIS_D = {{0x8000, 0}, {0x8000, 1}, {0x6000, 3}, {0x6000, 7}};
constexpr emphasis_table EMPHASIS_D_IC3 = {{0xA000, 0}, {0xA000, 3}, {0x8000, 6}, {0x6000, 7}};

// Runs after a body list, since that list writes 0x60 and 0x63 whole. Range C at level 2 turns
// 0xA406 into 0x6406 and 0x607F into 0x607B. The table's type fixes four entries, which matches
// the check on the level.
void apply_emphasis(cr* cr, const emphasis_table& table, UCHAR level)
{
    const emphasis& e = table[level < 4 ? level : 0];
    kc51_update_phy16(cr, KC51_PHY_BANK_D, 0x60, 0xE000, e.r60);
    kc51_update_phy16(cr, KC51_PHY_BANK_D, 0x63, 0x0007, e.r63);
}

void kc51_sd40_rangeA_phypatch_vc(cr* cr)
{
    run(cr, RANGE_A_VC_HEAD);
    dcgain(15);
    run(cr, RANGE_A_VC_BODY);
}

void kc51_sd40_rangeA_phypatch(cr* cr)
{
    if (!production(cr))
        return;
    if (cr->ic_version >= 2) {
        kc51_sd40_rangeA_phypatch_vc(cr);
        return;
    }
    select_range_patch(cr);
    run(cr, RANGE_A_PLAIN);
    run(cr, RANGE_A_EQ);
    dcgain(15);
    run(cr, RANGE_A_TAIL);
    if (cr->ic_version == 0)
        run(cr, RANGE_A_IC0_END);
    else
        run(cr, RANGE_A_IC1_END);
}

// Needs range A's version 2 lists first, as nearly every step is masked. Register 0x73, left at
// 0x7BC8 by range A, becomes 0x8408 here.
void kc51_sd40_rangeB_phypatch_vc(cr* cr)
{
    run(cr, RANGE_B_VC_HEAD);
    dcgain(16);
    run(cr, RANGE_B_VC_MID);
    const bool ic3 = cr->ic_version >= 3;
    kc51_update_phy16(cr, KC51_PHY_BANK_D, 0x60, 0xE000, ic3 ? 0x6000 : 0x4000);
    kc51_update_phy16(cr, KC51_PHY_BANK_D, 0x77, 0xF000, 0x9000);
    if (ic3)
        run(cr, RANGE_B_VC_IC3);
    else
        run(cr, RANGE_B_VC_IC2);
    run(cr, RANGE_B_VC_TAIL);
}

void kc51_sd40_rangeB_phypatch(cr* cr)
{
    if (!production(cr)) {
        run(cr, RANGE_B_FPGA_A, 1, KC51_PHY_BANK_A);
        return;
    }
    if (cr->ic_version >= 2) {
        kc51_sd40_rangeB_phypatch_vc(cr);
        return;
    }
    run(cr, RANGE_B_BODY);
    if (cr->ic_version == 1) {
        run(cr, RANGE_B_IC1_A, 1, KC51_PHY_BANK_A);
        run(cr, RANGE_B_IC1);
    } else {
        // Version 0 only: versions 2 and up have already returned.
        run(cr, RANGE_B_IC0);
    }
}

// Stands alone, without range A: the body writes whole registers. Version 3 and up take the common
// body first and then their overrides, so a change to the body reaches them wherever the second
// list does not replace it.
void kc51_sd40_rangeC_phypatch(cr* cr)
{
    if (!production(cr))
        return;
    select_range_patch(cr);
    run(cr, RANGE_C_BODY);
    apply_emphasis(cr, EMPHASIS_C, cr->option.sd40_rc_emp_lv_sel);
    if (cr->ic_version < 3)
        return;
    run(cr, RANGE_C_IC3);
    // Second pass with version 3's own table; the masked update replaces the bits of the first
    // pass.
    apply_emphasis(cr, EMPHASIS_C_IC3, cr->option.sd40_rc_emp_lv_sel);
}

void kc51_sd40_rangeD_phypatch(cr* cr)
{
    if (!production(cr))
        return;
    select_range_patch(cr);
    run(cr, RANGE_D_BODY);
    apply_emphasis(cr, EMPHASIS_D, cr->option.sd40_rd_emp_lv_sel);
    if (cr->ic_version < 3)
        return;
    run(cr, RANGE_D_IC3);
    apply_emphasis(cr, EMPHASIS_D_IC3, cr->option.sd40_rd_emp_lv_sel);
}

// One calibration result: a bit field of a PHY register and its trace label.
struct calib_field {
    UCHAR reg;
    UCHAR shift;
    // Register 0x90 reading 0x0A95 gives a vco band of 0x15 (shift 0, mask 0x3F) and a slope band
    // of 0x0A (shift 6 gives 0x2A, mask 0x1F).
    USHORT mask; // after the shift
    const char* label;
};

// Fields of one register must stay next to each other, as the read-out compares only with the
// previous entry's register.
constexpr calib_field CALIB_FIELDS[] = {
    {0x93, 6, 0x1F, "Ln0 oobs value"},       {0x9B, 6, 0x1F, "Ln1 oobs value"},
    {0x90, 0, 0x3F, "Ln0 vco band value"},   {0x90, 6, 0x1F, "Ln0 slope band value"},
    {0x98, 0, 0x3F, "Ln1 vco band value"},   {0x98, 6, 0x1F, "Ln1 slope band value"},
    {0x91, 0, 0x3F, "Ln0 dcvs0 value"},      {0x91, 6, 0x3F, "Ln0 dcvs1 value"},
    {0x92, 0, 0x3F, "Ln0 dcvs2 value"},      {0x92, 6, 0x3F, "Ln0 dcvs3 value"},
    {0x99, 0, 0x3F, "Ln1 dcvs0 value"},      {0x99, 6, 0x3F, "Ln1 dcvs1 value"},
    {0x9A, 0, 0x3F, "Ln1 dcvs2 value"},      {0x9A, 6, 0x3F, "Ln1 dcvs3 value"},
    {0x9C, 8, 0x0F, "Ln0 offset value"},     {0x9C, 0, 0x0F, "Ln1 offset value"},
    {0x42, 0, 0xFFFF, "PG0_ANA02"},          {0x8C, 10, 0x0F, "Ln0 EQ value(Gray code)"},
    {0x94, 10, 0x0F, "Ln1 EQ value(Gray code)"}};

} // namespace

// Reports and does not judge: it neither waits for calibration nor passes on a failure, and
// returns 0 even when the done bit is clear.
int kc51_sd40_phy_Auto_K(cr* cr, card*)
{
    if (!production(cr))
        return 0;
    USHORT v = 0;
    kc51_rd_phy16(cr, KC51_PHY_BANK_D, PHY_CALIB, &v);
    TAV_TRACE(TAV_DBG_CHIP, "phy calib value = %#x\n", v);
    if (v & PHY_CALIB_OK)
        TAV_TRACE(TAV_DBG_CHIP, "phy calib OK!\n");
    else
        TAV_TRACE(TAV_DBG_CHIP, "phy calib fail!\n");
    kc51_wr_phy16(cr, KC51_PHY_BANK_D, PHY_CALIB_READOUT, 0x0018);
    // Two fields of one register come from one read; a failed read keeps the last value.
    UCHAR last_reg = 0;
    for (const calib_field& f : CALIB_FIELDS) {
        // The initial 0 matches no register in the table, so the first entry is read from the PHY.
        if (f.reg != last_reg)
            kc51_rd_phy16(cr, KC51_PHY_BANK_D, f.reg, &v);
        last_reg = f.reg;
        if (f.mask == 0xFFFF)
            TAV_TRACE(TAV_DBG_CHIP, "%s = %#x\n", f.label, v);
        else
            TAV_TRACE(TAV_DBG_CHIP, "%s = %#x\n", f.label, (v >> f.shift) & f.mask);
    }
    // The loop has no early exit, so the read-out setting is put back even after failed reads.
    kc51_wr_phy16(cr, KC51_PHY_BANK_D, PHY_CALIB_READOUT, 0x0008);
    TAV_TRACE(TAV_DBG_CHIP, "auto k down!\n");
    return 0;
}

// Range B is a set of changes on top of range A, so A runs first. An unknown range writes nothing,
// and the result is 0 in every case.
int kc51_sd40_range_phypatch(cr* cr, UCHAR range)
{
    switch (range) {
    case KC51_RANGE_A: kc51_sd40_rangeA_phypatch(cr); break;
    case KC51_RANGE_B:
        kc51_sd40_rangeA_phypatch(cr);
        kc51_sd40_rangeB_phypatch(cr);
        break;
    case KC51_RANGE_C: kc51_sd40_rangeC_phypatch(cr); break;
    case KC51_RANGE_D: kc51_sd40_rangeD_phypatch(cr); break;
    default: break;
    }
    return 0;
}

// With e as 1.5 times the clock, rounded down, the centre m is 12 * e and h and l lie 30 either
// side. For 52 MHz: e = 78, clk = 76, m = 936, h = 966, l = 906, so limit_up = 945, limit_dn =
// 925, hv_up = 975 and lv_dn = 895. Clocks from 3 to 111 MHz keep each limit within the 11 bits
// the registers take.
kc51_rclk_limits kc51_rclk_limits_for(USHORT rclk_mhz)
{
    const ULONG e = ULONG(rclk_mhz) * 78 / 52;
    // Signed, so that subtracting 4800 for a very low clock goes negative instead of wrapping
    // before the division.
    const LONG f = LONG(((e * 40) & 0xFFFF) * 48);
    const LONG m = f / 160, h = (f + 4800) / 160, l = (f - 4800) / 160;
    kc51_rclk_limits r{};
    r.clk = USHORT(e - 2);
    r.limit_up = USHORT(m + 9);
    r.limit_dn = USHORT(m - 11);
    r.hv_up = USHORT(h + 9);
    r.hv_dn = USHORT(h - 11);
    r.lv_up = USHORT(l + 9);
    r.lv_dn = USHORT(l - 11);
    return r;
}

// Has to follow the range patch: the lists of ranges A, C and D write 0x78, 0x79 and 0x7B to 0x7E
// whole and would replace these limits.
int kc51_sd40_change_rclk(cr* cr)
{
    const USHORT rclk = cr->option.sd40_rclk;
    const kc51_rclk_limits r = kc51_rclk_limits_for(rclk);
    TAV_TRACE(TAV_DBG_SD, "sd40 rclk = %d MHz\n", rclk);
    TAV_TRACE(TAV_DBG_SD, "clk = %#x\n", r.clk);
    TAV_TRACE(TAV_DBG_SD, "limit_up = %#x\n", r.limit_up);
    TAV_TRACE(TAV_DBG_SD, "limit_dn = %#x\n", r.limit_dn);
    TAV_TRACE(TAV_DBG_SD, "hv_up = %#x\n", r.hv_up);
    TAV_TRACE(TAV_DBG_SD, "hv_dn = %#x\n", r.hv_dn);
    TAV_TRACE(TAV_DBG_SD, "lv_up = %#x\n", r.lv_up);
    TAV_TRACE(TAV_DBG_SD, "lv_dn = %#x\n", r.lv_dn);
    const USHORT b = KC51_PHY_BANK_D;
    kc51_wr_phy16(cr, b, 0x4E, r.clk);
    kc51_wr_phy16(cr, b, 0x53, r.clk);
    // Version 3 and up keep bits 15:11 as the patch lists left them. Earlier versions get the
    // whole register with fixed upper bits: at 52 MHz, 0x78 takes 0x39D | 0x0800 = 0x0B9D.
    if (cr->ic_version >= 3) {
        kc51_update_phy16(cr, b, 0x78, 0x07FF, r.limit_dn);
        kc51_update_phy16(cr, b, 0x79, 0x07FF, r.limit_up);
        kc51_update_phy16(cr, b, 0x7C, 0x07FF, r.hv_up);
    } else {
        kc51_wr_phy16(cr, b, 0x78, USHORT(r.limit_dn | 0x0800));
        kc51_wr_phy16(cr, b, 0x79, USHORT(r.limit_up | 0x3000));
        kc51_wr_phy16(cr, b, 0x7C, USHORT(r.hv_up | 0x0800));
    }
    // This limit sits in bits 15:5: 955 (0x3BB) at 52 MHz is written as 0x7760, with the low five
    // bits cleared.
    kc51_wr_phy16(cr, b, 0x7B, USHORT(r.hv_dn << 5));
    kc51_wr_phy16(cr, b, 0x7D, USHORT(r.lv_up | 0x2000));
    kc51_wr_phy16(cr, b, 0x7E, r.lv_dn);
    return 0;
}
