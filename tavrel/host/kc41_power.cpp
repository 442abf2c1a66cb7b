// kc41 family power: the power-up after a power cycle, and the full-power and L1-off steps
// of the power ladder on kc41a, kc42 and kc42a with kc42's move of its link from 2.5 to
// 5 GT/s.
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/cr_pm.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "chip_link_power.h"
#include "kc41_chip.h"

namespace {

constexpr USHORT PCIE_LINK_STATUS = 0x12;   // from the PCI Express capability
constexpr UCHAR LINK_SPEED = 0x0F;          // Link Status current speed, Link Control 2 target
constexpr UCHAR LINK_SPEED_2_5GT = 1;
constexpr UCHAR LINK_SPEED_5GT = 2;
constexpr UCHAR PHY_OOBS = 0x03;            // bits 5:1: the OOBS detector's threshold
constexpr USHORT PHY_OOBS_FIELD = 0x003E;
constexpr USHORT KC42_CFG_RETRAIN = 0x80E;  // bit 1: retrain the link; clears when done
constexpr UCHAR KC42_RETRAIN_BUSY = 0x02;
// The retrain is polled every 100 ms, 255 times at most; a link that never reports it done
// is traced and the power-up goes on at the speed it has.
constexpr ULONG RETRAIN_POLL_MS = 100;
constexpr ULONG RETRAIN_POLLS = 255;

constexpr USHORT KC41_REG_HOST_SLEEP = 0xFE60; // bits 1:0: the host's sleep state

} // namespace

// Power is back: the host's sleep state cleared and the whole initialisation run again. Its
// failure is returned, so the power-up is not reported done on a chip that is not usable.
int kc41_after_pwron(cr* cr)
{
    cr_wr_reg(cr, KC41_REG_HOST_SLEEP, 0x03, 0x00);
    const int result = kc41_init_cr(cr);
    if (result != 0)
        TAV_TRACE(TAV_DBG_ERROR, "%s: the chip failed its initialisation after power-up\n", __func__);
    return result;
}

// kc42 trains its link at 2.5 GT/s; where the bridge targets 5 GT/s the OOBS threshold is
// raised one step (up to pcie_oobs_max_value) and the chip asked to retrain.
void kc42_chk_pcie_speed(cr* cr)
{
    ULONG status = 0;
    if (cr_rd_cfg32(cr, USHORT(cr->dev_pcie_cap + (PCIE_LINK_STATUS & ~3)), &status) != 0)
        return;
    const UCHAR link = UCHAR(status >> (8 * (PCIE_LINK_STATUS & 3)));
    if ((link & LINK_SPEED) != LINK_SPEED_2_5GT || (cr->host_link_ctl2 & LINK_SPEED) != LINK_SPEED_5GT)
        return;
    TAV_TRACE(TAV_DBG_POWER, "switch to Gen-II\n");
    USHORT phy = 0;
    if (cr_rd_phy16(cr, PHY_OOBS, &phy) != 0)
        return;
    const USHORT f = USHORT((phy & PHY_OOBS_FIELD) >> 1);
    if (f >= cr->option.pcie_oobs_max_value)
        return;
    cr_update_phy16(cr, PHY_OOBS, USHORT(~PHY_OOBS_FIELD), USHORT((f + 1) << 1));
    cr_wr_cfg8(cr, KC42_CFG_RETRAIN, KC42_RETRAIN_BUSY);
    UCHAR busy = KC42_RETRAIN_BUSY;
    for (ULONG i = 0; i < RETRAIN_POLLS && cr_rd_cfg8(cr, KC42_CFG_RETRAIN, &busy) == 0 && (busy & KC42_RETRAIN_BUSY);
         i++)
        tav_delay_ms(RETRAIN_POLL_MS);
    if (busy & KC42_RETRAIN_BUSY)
        TAV_TRACE(TAV_DBG_ERROR, "link retrain not done after %u ms\n", RETRAIN_POLLS * RETRAIN_POLL_MS);
}

// Full power on kc41a, kc42 and kc42a: the link leaves L1 first, then the card side (and on
// kc42 the OCP circuit) powers up, the active latency and L1-off value follow; then on a
// production kc42 with access to the bridge, the link speed.
void kc42_pm_full_on(cr* cr)
{
    const option& o = cr->option;
    const bool kc42 = kc41_is(cr, kc41_chip::kc42);
    chip_pm_full_on(cr, kc42 ? 0x03 : 0x01);
    if (kc42 && cr->asic_code && !o.ft2_fast_mode && !o.host_cfg_disable)
        kc42_chk_pcie_speed(cr);
}

// With the card check, bit 7 of the value says that no card is seated; on kc42 a seated
// card running UHS-II clears bit 3.
void kc42_set_l1off_cfg_sub_D0(cr* cr, int active)
{
    chip_set_l1off_cfg_sub_D0(cr, active, chip_l1off{0x80, kc41_is(cr, kc41_chip::kc42)});
}
