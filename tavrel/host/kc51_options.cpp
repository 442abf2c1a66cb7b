// kc51: option defaults and chip constants over the common defaults, and the IC-version
// rule the module branches on.
#include <ids/kc_chips.h>

#include "core/cr.h"
#include "kc41_chip.h"
#include "kc51_chip.h"

bool kc51_ic0(const cr* cr) { return cr->device_id == ids::KC51_DEVICE_ID && cr->ic_version == 0; }

// The interrupt-enable word is computed here for the record and again at every
// initialisation, when the registry's OCPEnable and ADMA mode are in place.
void kc51_init_options(cr* cr)
{
    cr_init_generic_options(cr);
    option& o = cr->option;
    o.dev_flags |= 0xD42F6300;
    o.dev_aspm_val = 3;
    o.dev_aspm_mode = 2;
    o.sd40_ctl = 0x91821030;
    o.ltr_en = 1;
    o.ltr_active_latency = 0x883C;
    o.ltr_idle_latency = 0x892C;
    o.ltr_l1off_latency = 0x9003;
    o.ltr_l1off_sspwrgate = 0xFF;
    o.ltr_l1off_snooze_sspwrgate = 0xF8;
    o.reg_0xfe76 = 0xFF;
    o.l1_ss_FE49_en = o.phy_optimize = o.obff_en = o.clkreq_bypass_short = 0;
    o.pwr_save_en = 1;
    o.aux_pwr_exist = 1;
    o.sd40_nfcu = 256;
    o.l1_snooze_delay = 1;
    o.n_lss_dir = 16;
    o.sd30_clk_drive_sel_3v3 = o.sd30_cmd_drive_sel_3v3 = o.sd30_dat_drive_sel_3v3 = 0x33;
    o.sd30_clk_drive_sel_1v8 = 0x9B;
    o.sd30_cmd_drive_sel_1v8 = o.sd30_dat_drive_sel_1v8 = 0x99;
    o.sd_400mA_ocp_thd = 0;
    o.sd_800mA_ocp_thd = 0x50;
    o.sd_sdr50_default_tx_phase = 29;
    o.sd_ddr50_default_tx_phase = 11;
    o.sdr_tx_tuning_en = 1;
    o.sd40_phy_opt = 48;
    o.sd40_oobs_autok_en = 1;
    o.polling_oobs_en = 0;
    o.mem_pwr_cut_en = 1;
    o.adma3_enable = 1;
    o.reg_0xfe6f = 0x80;
    cr->ocp_glitch = 0x55;
    cr->stb_lh_time = 0x1F;
    cr->eidle_num = 1;
    cr->int_enable = kc41_int_enable(o);
}
