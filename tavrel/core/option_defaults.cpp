// The generic option defaults, and the PHY and tuning values of the chip context that go
// with them.
#include "cr.h"
#include "frame/device_ext.h"
#include "transport.h"

// Puts the chip context into a known state before the chip's own defaults and the registry copy
// are layered on top. It clears the whole option block, fills in the values common to the chips,
// then sets the PHY register values and a few tuning values kept beside the block. Calling it
// later would discard the layers already applied.
void cr_init_generic_options(cr* cr)
{
    // Without a device extension the two subsystem IDs keep their present values.
    if (cr->fdx != nullptr) {
        cr->sub_vendor_id = cr->fdx->SubVendorID;
        cr->sub_id = cr->fdx->SubSystemID;
    }
    cr->chip_word_a = 0;
    cr->chip_word_b = 1;
    cr->support_sd40 = 0;

    option& o = cr->option;
    // Zeroes every field first, so an option not assigned below is off or 0, such as rtd3_en,
    // auto_delink_en and dev_flags.
    o = option{};
    o.fpgaSdr104 = 10;
    o.fpgaDdr50 = 7;
    o.fpgaSdr50 = 7;
    o.fpgaSdHs = 7;
    o.fpgaMmc52M = 6;
    o.fpga_clk_more[0] = 10;
    o.fpga_clk_more[1] = 6;
    o.fpga_clk_more[2] = 6;
    o.fpgaMs1BitClk = 3;
    o.asic_sd_sdr104_clk = 203;
    o.asic_sd_ddr50_clk = 98;
    o.asic_sd_sdr50_clk = 98;
    o.asic_sd_hs_clk = 98;
    o.asic_mmc_52m_clk = 98;
    o.asic_clk_more = 195;
    o.asic_ms_hg_clk = 117;
    o.Ms4BitClock = 78;
    o.asicMs1BitClk = 39;
    o.cd_debounce_time = 500;
    o.ssc_depth_sd_sdr104 = 2;
    o.ssc_depth_sd_ddr50 = 3;
    o.ssc_depth_sd_sdr50 = 2;
    o.ssc_depth_sd_hs = 3;
    o.ssc_depth_mmc_52m = 3;
    o.ssc_depth_ms_hg = 3;
    o.ssc_depth_ms_4bit = 4;
    o.ssc_depth_low_speed = 4;
    o.sdCtrl = 0x49;
    o.sd40_ctl = 0x91821000;
    o.usingHwSetting = 1;
    o.sscEnable = 1;
    o.working_interval_run = 32;
    o.working_interval_idle = 200;
    o.working_interval_ss = 250;
    o.blinkLed = 1;
    o.adma_mode = 1;
    o.dev_aspm_val = 2;
    o.chip_word_b = 1;
    o.msPwrClassEn = 3;
    o.chip_word_c = 50000;
    o.configHostAspm = 1;
    // Bit 6 is set in 0x55; the strap step may replace that one bit and keeps the rest.
    o.card_drive_sel = 0x55;
    o.sd30DriveSel1v8 = 3;
    o.sd30DriveSel3v3 = 3;
    o.sd_400mA_ocp_thd = 1;
    o.sd_800mA_ocp_thd = 5;
    o.ms_ocp_thd = 2;
    o.chip_word_d = 1;
    o.sdTransferTimeout = 10000;
    o.timeout_more[0] = 2000;
    o.timeout_more[1] = 2000;
    o.timeout_more[2] = 15000;
    o.sd40_timeout = 10000;
    o.autoPowerDown = 1;
    o.pmosPwrOnInterval = 4000;
    o.sdVoltageSwitchDelay = 1000;
    o.force_clkreq_0 = 1;
    // These equal 700, 40 and 700 counts of 32 ms, the unit the registry copy uses.
    o.delink_stage_time[0] = 22400;
    o.delink_stage_time[1] = 1280;
    o.delink_stage_time[2] = 22400;
    o.SdCurrentPrior = 0x10203;
    o.chip_word_f = 1;
    o.relink_time = 0x8FFFF;
    o.sd40_nfcu = 1;
    o.sd_sdr104_default_tx_phase = 0x1B;
    o.sd_sdr104_default_rx_phase = 0x18;
    o.sd_sdr50_default_tx_phase = 0x08;
    o.sd_sdr50_default_rx_phase = 0x06;
    o.sd_ddr50_default_tx_phase = 0x10;
    o.sd_ddr50_default_rx_phase = 0x05;
    o.sdr104_phase_min_cnt = 10;
    o.ltr_en = 1;
    o.ltr_active_latency = 0x883C;
    o.ltr_idle_latency = 0x892C;
    o.ocp_en = 1;
    o.bipr_write_back = 1;
    o.reg_0xfe76 = 0xF7;
    o.force_host_aspm_val = 2;
    o.card_spt_map = 7;
    // Bits 0 to 2, 8 to 11 and 15. Bit 12, which the registry copy sets for DDR200, is absent, so
    // that mode needs a later layer to enable it.
    o.sd_capability = 0x8F07;
    o.dev_aspm_mode = 1;
    o.l1_snooze_delay = 5;
    o.pcie_oobs_max_value = 8;
    o.cprm_cmd_timeout = 60000;
    o.ack_every_tlp = 1;
    o.thermal_direct_to_step3 = 1;
    o.thermal_sensor_step1_time = 1800000;
    o.thermal_sensor_step2_time = 3600000;
    o.thermal_sensor_step3_time = 7200000;
    o.thermal_sensor_recovery_time = 1800000;
    o.idle_max_cnt = 15;
    o.sd40_hiber_pwr_off_delay = 30;
    o.sdvcc_pd = 3;
    o.cq_ban_card_enable = 1;
    o.sd40_rclk = 52;

    cr_phy_values& phy = cr->phy;
    phy.r08 = 0x4FE4;
    phy.r1e = 0x78EB;
    // Differs from r1e in bit 13 alone (0x78EB against 0x58EB).
    phy.r1e_l1ss_off = 0x58EB;
    phy.r82 = 0x2508;
    phy.r85 = 0x2497;
    phy.r87 = 0x7C69;
    phy.r88 = 0x4820;
    phy.r90 = 0x09C2;
    phy.r92 = 0xE21D;
    cr->av12s_val = 0x04;
    cr->stb_lh_time = 0xFF;
    cr->eidle_num = 7;
}
