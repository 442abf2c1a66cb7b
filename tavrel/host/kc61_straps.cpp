// kc61b's board straps: configuration dword 0x724 refines the options and the card
// manager's card mask and capability when `usingHwSetting` is set and its bit 24 is clear.
// Bit 3 belongs to the load handshake (kc61_nic.cpp).
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "kc61_chip.h"

namespace {

constexpr USHORT CFG_STRAPS = 0x724;
constexpr ULONG STRAPS_IGNORED = 1u << 24;
constexpr ULONG STRAP_NO_MMC = 1u << 25;
constexpr ULONG CAP_MMC = 0x0007, CAP_SDR50 = 0x0200, CAP_DDR50 = 0x0400, CAP_SDR104 = 0x0800;

constexpr UCHAR lun_modes[4] = {0xFF, 2, 1, 0};
constexpr UCHAR card_masks[4] = {0, 2, 1, 3}; // none, Memory Stick, SD, both
constexpr UCHAR drive_codes[4] = {1, 2, 5, 3};
constexpr UCHAR depth_5432[4] = {5, 4, 3, 2};
constexpr UCHAR depth_4321[4] = {4, 3, 2, 1};

ULONG field(ULONG d, unsigned low, ULONG mask) { return (d >> low) & mask; }

void set_cap(ULONG& cap, ULONG bits, bool on) { cap = on ? (cap | bits) : (cap & ~bits); }

void apply_straps(cr* cr, ULONG d)
{
    option& o = cr->option;
    o.dev_aspm_val = UCHAR(field(d, 28, 3));
    o.lun_mode = lun_modes[field(d, 30, 3)];
    o.force_host_aspm_val = o.dev_aspm_val;
    if (o.dev_flags & DEV_FLAG_FORCE_HOST_ASPM_EN)
        cr->host_aspm_val = o.force_host_aspm_val;
    o.sd30DriveSel1v8 = drive_codes[field(d, 26, 3)];
    o.ssc_depth_sd_hs = o.ssc_depth_mmc_52m = depth_5432[field(d, 22, 3)];
    ULONG cap = cr->cm->group.capability;
    set_cap(cap, CAP_MMC, !(d & STRAP_NO_MMC));
    set_cap(cap, CAP_SDR50, d & (1u << 21));
    set_cap(cap, CAP_DDR50, d & (1u << 20));
    set_cap(cap, CAP_SDR104, d & (1u << 19));
    cr_set_card_mask(cr, card_masks[field(d, 30, 3)]);
    cr_set_capability(cr, cap);
    // A clock field of all ones keeps the clock the defaults or the parameters gave.
    if (field(d, 13, 7) != 7)
        o.asic_sd_sdr104_clk = 206 - 3 * field(d, 13, 7);
    if (field(d, 10, 7) != 7)
        o.asic_sd_sdr50_clk = (49 - field(d, 10, 7)) * 2;
    if (field(d, 8, 3) != 3)
        o.asic_sd_ddr50_clk = (24 - field(d, 8, 3)) * 4;
    o.rtd3_en = UCHAR(field(d, 2, 1));
    o.ssc_depth_sd_sdr104 = o.ssc_depth_sd_sdr50 = depth_4321[field(d, 6, 3)];
    o.ssc_depth_sd_ddr50 = depth_4321[field(d, 4, 3)];
    o.sd30DriveSel3v3 = drive_codes[field(d, 0, 3)];
}

} // namespace

int kc61_init_from_hw(cr* cr)
{
    cr->option.aux_pwr_exist = 0;
    ULONG d = 0;
    if (cr_rd_cfg32(cr, CFG_STRAPS, &d) != 0)
        return KC61_FAIL(cr);
    TAV_TRACE(TAV_DBG_CHIP, "dw in 0x724: 0x%x\n", d);
    if ((d & STRAPS_IGNORED) || cr->option.usingHwSetting == 0)
        return 0;
    apply_straps(cr, d);
    return 0;
}
