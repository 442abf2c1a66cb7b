// kc41 family: the chip-context initialisation that runs at every start and after every
// power-up (`init` of all four chips), and the L1 substate / LTR state read from
// configuration space.
#include "autoload.h"
#include "core/cards/sd40.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_led.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/parent_bridge.h"
#include "frame/trace.h"
#include "chip_init_context.h"
#include "chip_hw_setup.h"
#include "kc31_chip.h"
#include "kc41_chip.h"
#include "kc41_uhs2.h"
#include "oobs_l1ss.h"
#include "thermal_sdr50.h"

namespace {

constexpr UCHAR KC41_GPIO_THERMAL = 0x10;
constexpr UCHAR PCIE_CAP_ID = 0x10;
constexpr USHORT KC41_CFG_L1SS_CTL1 = 0x168; // 0x160 on kc41a

} // namespace

// The PCI Express identity: the reader's capability, the bridge's Link Control 2 (kc42's
// link-speed check reads it), the acknowledge policy and the link traces.
void kc41_pcie_setup(cr* cr)
{
    cr->dev_pcie_cap = cr_find_pcie_capability(cr);
    if (!cr->option.host_cfg_disable) {
        cr->host_pcie_cap = tav_pci_find_host_capability(cr, PCIE_CAP_ID);
        if (cr->host_pcie_cap != 0)
            cr_read_host_config_byte(cr, cr->host_pcie_cap + 0x30, &cr->host_link_ctl2);
    }
    cr_wr_cfg8(cr, 0x70C, cr->option.ack_every_tlp);
    ULONG caps = 0, status = 0;
    cr_rd_cfg32(cr, USHORT(cr->dev_pcie_cap + 0x0C), &caps);
    cr_rd_cfg32(cr, USHORT(cr->dev_pcie_cap + 0x10), &status);
    TAV_TRACE(TAV_DBG_CHIP, "PCIE Supported Link Speed %#08x\n", caps);
    TAV_TRACE(TAV_DBG_CHIP, "PCIE Current Link Speed %#04x\n", status >> 16);
}

namespace {


// kc42 from IC version 3: the PHY's auto-calibrated value into register 0xFF74.
void kc42_auto_k(cr* cr)
{
    UCHAR r74 = 0, r5e = 0;
    if (cr_rd_reg(cr, 0xFF74, &r74) != 0 || (r74 & 0x80) || cr_rd_reg(cr, 0xFE5E, &r5e) != 0 || !(r5e & 0x08))
        return;
    USHORT phy = 0;
    if (cr_rd_phy16(cr, 0x1F, &phy) != 0)
        return;
    const UCHAR v = UCHAR((phy >> 5) & 0x0F);
    TAV_TRACE(TAV_DBG_CHIP, "PCIE auto_k value = %#x\n", v);
    cr_wr_reg(cr, 0xFF74, 0x0F, v);
    cr_wr_reg(cr, 0xFF74, 0x80, 0x80);
}

// kc41a's first IC: the OOBS detector calibration into PHY 0x00, once (bit 2 marks it done).
void kc41a_oobs_auto_k(cr* cr)
{
    USHORT phy00 = 0;
    if (cr_rd_phy16(cr, 0x00, &phy00) != 0)
        return;
    TAV_TRACE(TAV_DBG_CHIP, "phy00 default value = %#x\n", phy00);
    if (phy00 & 0x04)
        return;
    cr_wr_reg(cr, 0xFD57, 0x02, 0x02);
    cr_update_phy16(cr, 0x04, 0xFFFF, 0x8000);
    cr_wr_phy16(cr, 0x10, 0x03A4);
    tav_stall_us(20);
    UCHAR k = 0;
    cr_rd_reg(cr, 0xFE92, &k);
    TAV_TRACE(TAV_DBG_CHIP, "PCIE OOBS auto_k value = %#x\n", k);
    cr_update_phy16(cr, 0x00, 0x0FFF, USHORT(((k >> 1) & 0x0F) << 12));
    cr_update_phy16(cr, 0x00, 0xFFFF, 0x0004);
    cr_rd_phy16(cr, 0x00, &phy00);
    TAV_TRACE(TAV_DBG_CHIP, "PCIE OOBS set to phy00 = %#x\n", phy00);
    cr_wr_reg(cr, 0xFD57, 0x02, 0x00);
    cr_update_phy16(cr, 0x04, 0x7FFF, 0);
    cr_wr_phy16(cr, 0x10, 0);
}

// These chips' thermal input needs no enable: the record is seeded from the input as it is.
void thermal_setup(cr* cr) { thermal_seed(cr, KC41_REG_GPIO, KC41_GPIO_THERMAL); }

// kc42 up to IC version 2 without the strap for it: no 8-bit Memory Stick bus, and
// capability bit 2 goes (with SD leaving the card mask when nothing is left).
void kc42_ms_strap(cr* cr)
{
    UCHAR r5e = 0;
    if (cr_rd_reg(cr, KC41_REG_EFUSE_SEL, &r5e) != 0 || (r5e & 0x08))
        return;
    cr->option.support_ms_8bit = 0;
    cr_set_capability(cr, cr->cm->group.capability & ~0x4u);
    if (cr->cm->group.capability == 0)
        cr_set_card_mask(cr, cr->cm->group.card_mask & 0xFE);
}

void chip_registers(cr* cr)
{
    const option& o = cr->option;
    const kc41_chip c = kc41_which(cr);
    if (c == kc41_chip::kc41a) {
        cr_wr_reg(cr, 0xFE59, 0x02, 0x02);
        cr_wr_reg(cr, 0xFE71, 0x08, 0x08);
        cr_wr_reg(cr, 0xFF73, 0x08, 0x08);
        cr_wr_reg(cr, 0xFF7A, 0x08, 0x08);
        if (cr->ic_version == 0) {
            cr_wr_reg(cr, 0xFF70, 0xC0, 0x40);
            cr_wr_reg(cr, 0xFF73, 0x30, 0x20);
            cr_wr_reg(cr, 0xFF75, 0x30, 0x20);
            cr_wr_reg(cr, 0xFF75, 0xC0, 0x40);
            cr_wr_reg(cr, 0xFF76, 0x18, 0x10);
            cr_wr_reg(cr, 0xFE7D, 0x70, 0x30);
        }
    }
    if (c == kc41_chip::kc42a && cr->ic_version == 0) {
        cr_wr_reg(cr, 0xFE8E, 0x02, 0x02);
        cr_wr_reg(cr, 0xFF6C, 0x38, 0x28);
        cr_wr_reg(cr, 0xFF75, 0x07, 0x03);
        cr_wr_reg(cr, 0xFF76, 0x07, 0x04);
        cr_wr_reg(cr, 0xFF77, 0x07, 0x04);
        cr_wr_reg(cr, 0xFF72, 0x30, 0x10);
        if (!o.ft2_fast_mode)
            cr_wr_reg(cr, 0xFF6E, 0x9F, 0x89);
    }
    if (kc41_is_a_variant(cr))
        cr_wr_reg(cr, 0xFE55, o.dma_len_ext_en ? 0x60 : 0x20, o.dma_len_ext_en ? 0x60 : 0x20);
    if (c == kc41_chip::kc42a)
        cr_wr_reg(cr, 0xFF73, 0xC0, UCHAR(o.sdvcc_pd << 6));
    else
        cr_wr_reg(cr, 0xFE7D, 0x03, o.sdvcc_pd);
}

} // namespace

// kc42a and kc51: the reader's maximum payload size (Device Control bits 7:5) follows the parent
// bridge's, so neither sends packets the other cannot take.
void kc42a_update_max_payload(cr* cr)
{
    constexpr UCHAR MAX_PAYLOAD = 0xE0;
    const USHORT devctl = USHORT(cr->dev_pcie_cap + 0x08);
    UCHAR host = 0, dev = 0;
    if (cr_get_host_devctl(cr, &host) != 0 || cr_rd_cfg8(cr, devctl, &dev) != 0)
        return;
    TAV_TRACE(TAV_DBG_CHIP, "Host DevCtl=%#x\n", host);
    TAV_TRACE(TAV_DBG_CHIP, "Device DevCtl=%#x\n", dev);
    if ((host & MAX_PAYLOAD) == (dev & MAX_PAYLOAD))
        return;
    TAV_TRACE(TAV_DBG_CHIP, "reset dev max payload to %#x\n", host & MAX_PAYLOAD);
    cr_wr_cfg8(cr, devctl, UCHAR((dev & ~MAX_PAYLOAD) | (host & MAX_PAYLOAD)));
}

ULONG kc41_int_enable(const option& o)
{
    ULONG v = 0x3E000000;
    if (o.ocp_en)
        v |= 0x00400000;
    if (o.adma_mode == 0)
        v |= 0x40000000;
    return v;
}

void kc41_get_ic_version(cr* cr)
{
    UCHAR ver = 0;
    cr_rd_reg(cr, KC41_REG_IC_VERSION, &ver);
    cr->asic_code = (ver & 0x10) ? 0 : 1;
    cr->ic_version = UCHAR(ver & 0x0F);
    TAV_TRACE(TAV_DBG_CHIP, "0xFE90: 0x%x\n", ver);
}

int kc41_init(cr* cr)
{
    if (kc41_init_cr(cr) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "Init kc41 Failed\n");
        return -5;
    }
    return 0;
}

int kc41_init_cr(cr* cr)
{
    option& o = cr->option;
    const kc41_chip c = kc41_which(cr);
    TAV_TRACE(TAV_DBG_INFO, "VID: 0x%04x, PID: 0x%04x, SSVID: 0x%04x,SSDID: 0x%04x\n", cr->vendor_id, cr->device_id,
              cr->sub_vendor_id, cr->sub_id);
    kc41_get_ic_version(cr);
    kc41_pcie_setup(cr);
    if (c == kc41_chip::kc41a) {
        cr_wr_reg(cr, 0xFE8C, 0x0F, 0x06);
        cr_update_phy16(cr, 0x01, 0xFFDF, 0);
    }
    // The ASPM start state: both ends off until the power ladder enables them.
    chip_init_aspm(cr, 0x00);
    if (c == kc41_chip::kc42) {
        TAV_TRACE(TAV_DBG_CHIP, "switch to SD BUS\n");
        cr_wr_reg(cr, 0xFF7F, 0x60, 0x00);
    }
    if (c == kc41_chip::kc42a) {
        cr_update_phy16(cr, 0x25, 0x0FFF, 0x7000);
        cr_update_phy16(cr, 0x1B, USHORT(~0x1C00), 0);
        if (!o.host_cfg_disable)
            kc42a_update_max_payload(cr);
    }
    if (c == kc41_chip::kc42 && cr->ic_version >= 3)
        kc42_auto_k(cr);
    if (c == kc41_chip::kc41a && cr->ic_version == 0 && o.save_oobs_autok_en)
        kc41a_oobs_auto_k(cr);
    chip_eios_patch(cr);
    chip_init_context(cr, kc41_int_enable(o));
    cr->sdio_flags = 0;
    cr->sdio_switched = 0;
    if (o.thermal_sensor_en)
        thermal_setup(cr);

    // The card side powered up; the OCP circuit's bit stays as it is (read back with it).
    cr_write_power_bits(cr, 0x01, 0x00);
    tav_stall_us(200);
    if (c == kc41_chip::kc42 && (o.dev_flags & DEV_FLAG_REG_0xFD57_CLEAR_0)) {
        TAV_TRACE(TAV_DBG_CHIP, "Clear 0xFD57 to 0\n");
        cr_wr_reg(cr, 0xFD57, 0xFF, 0x00);
    }
    cr_patch_dma(cr);
    cr_wr_reg(cr, 0xFC03, 0x7F, 0x07);
    cr_wr_reg(cr, 0xFC0F, 0xFF, 0x5D);
    kc31_rtd3_config(cr, kc41_reg_power_saving(cr));
    if (c == kc41_chip::kc42 && cr->ic_version <= 2)
        kc42_ms_strap(cr);
    kc41_init_from_cfg(cr);
    kc41_init_from_hw(cr);
    if (c == kc41_chip::kc41)
        kc41_auto_load(cr);
    else if (c == kc41_chip::kc42)
        kc42_auto_load(cr);
    else
        kcxa_save_content_to_autoload_space(cr);
    if (autoload_close_cfg_write(cr) != 0)
        return CR_FAIL_STEP;
    chip_registers(cr);
    if (o.ss_en == 2)
        o.ss_en = 0;
    if (c == kc41_chip::kc41 && cr->ic_version == 0)
        o.force_clkreq_0 = 1;
    if (kc41_init_hw(cr) != 0)
        return (CR_FAIL(cr), CR_FAIL_STEP);
    // A PHY the test values did not reach is in the failure ring; the chip runs on.
    if (o.sd40_ctl & SD40_CTL_PHY_TEST)
        kc41_sd40_phy_test(cr);
    if (kc41_is_a_variant(cr)) {
        if (o.sd_d3_cd_en)
            cr_enable_sd_d3_cd(cr);
        cr_wr_reg(cr, KC41_REG_EFUSE_PWR, 0x03, 0x00);
        TAV_TRACE(TAV_DBG_CHIP, "Power off efuse!\n");
    }
    cr_print_option(cr);
    return 0;
}

int kc41_init_from_cfg(cr* cr)
{
    chip_init_oobs_l1ss(cr, kc41_is_a_variant(cr), kc41_is(cr, kc41_chip::kc41a) ? 0x160 : KC41_CFG_L1SS_CTL1);
    if (!cr->option.ltr_en)
        return 0;
    return kc31_ltr_setup(cr);
}
