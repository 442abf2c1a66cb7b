// The registry copy: the reader's parameters over the chip's defaults, at every start and
// after every return to D0, so registry values win over the chip's defaults.
#include "config/device_parameters.h"
#include "config/extra_parameters.h"
#include "config/first_load.h"
#include "cr.h"
#include "frame/add_device.h"
#include "frame/device_ext.h"
#include "frame/trace.h"

// Turns one reader's parameter block into the option block of its chip context.
// tav_tr_pcie_option_set drives it: extra parameters and the patch step come first, copy_values
// then takes the fields that need little or no conversion, and copy_card_support builds the card
// classes and speed modes. Delink times, flag words and remote wake-up are worked out in between
// and after, and later steps overwrite or extend what earlier ones stored, so their order matters.
// tav_ss_hold_time belongs to the whole driver, not to one reader: it is 3 until the first copy,
// then holds the value of the last reader copied.
ULONG tav_ss_hold_time = 3;

namespace {

// A byte parameter widened into a 32-bit option with its sign.
ULONG sign_extend(UCHAR v) { return ULONG(LONG(static_cast<signed char>(v))); }

// Options without an assignment here keep what the defaults gave them, for example
// asic_mmc_hs200_clk, adma_mode and erase_timeout_default. Values that depend on several
// parameters, or on what the option held before, are left to the caller.
void copy_values(option& o, const Device_Parameters& p)
{
    o.mspro_formatter_enable = sign_extend(p.enableMsProFormat);
    o.fpgaSdr104 = p.fpgaSdr104;
    o.fpgaDdr50 = p.fpgaDdr50;
    o.fpgaSdr50 = p.fpgaSdr50;
    o.fpgaSdHs = p.fpgaSdHs;
    o.fpgaMmc52M = p.fpgaMmc52M;
    // No parameter exists for these two clocks, so they are set to the same 6 as in the generic
    // defaults; element 0 is left alone and may carry a chip's own value.
    o.fpga_clk_more[1] = 6;
    o.fpga_clk_more[2] = 6;
    o.fpgaMs1BitClk = p.fpgaMs1BitClk;
    o.asic_sd_ddr200_clk = p.asicDdr200;
    o.asic_sd_sdr104_clk = p.asicSdr104;
    o.asic_sd_ddr50_clk = p.asicDdr50;
    o.asic_sd_sdr50_clk = p.asicSdr50;
    o.asic_sd_hs_clk = p.SdHighSpeedClock;
    o.asic_mmc_52m_clk = p.MMC40Clock;
    o.asic_ms_hg_clk = p.MSHGClock;
    o.Ms4BitClock = p.Ms4BitClock;
    o.asicMs1BitClk = p.asicMs1BitClk;
    o.cd_debounce_time = p.cd_debounce_time;
    o.ssc_depth_sd_ddr200 = p.ssc_depth_sd_ddr200;
    o.ssc_depth_sd_sdr104 = p.ssc_depth_sd_sdr104;
    o.ssc_depth_sd_ddr50 = p.ssc_depth_sd_ddr50;
    o.ssc_depth_sd_sdr50 = p.ssc_depth_sd_sdr50;
    o.ssc_depth_sd_hs = p.ssc_depth_sd_hs;
    o.ssc_depth_mmc_52m = p.ssc_depth_mmc_52m;
    o.ssc_depth_ms_hg = p.ssc_depth_ms_hg;
    o.ssc_depth_ms_4bit = p.ssc_depth_ms_4bit;
    o.ssc_depth_low_speed = p.ssc_depth_low_speed;
    o.SdSpeedPrior = p.SdSpeedPrior;
    o.sdCtrl = p.sdCtrl;
    o.sd40_ctl = p.sd40_ctl;
    o.usingHwSetting = p.usingHwSetting;
    o.sscEnable = sign_extend(p.sscEnable);
    // A stored 0xFF becomes 0xFFFFFFFF here. cr_patch_hw_setting compares this option with exactly
    // 1, so other nonzero values do not count as on there.
    o.auto_delink_en = sign_extend(p.enableAutoDelink);
    o.sd40_initial_retry_enable = p.sd40_reset_retry_en;
    o.working_interval_run = p.working_interval_run;
    o.working_interval_idle = p.working_interval_idle;
    o.working_interval_ss = p.working_interval_ss;
    o.blinkLed = p.blinkLed;
    o.led_always_on = p.led_always_on;
    o.lun_mode = p.vendorLunMode;
    o.dev_aspm_val = p.deviceASPMValue;
    o.chip_word_b = 1;
    o.msPwrClassEn = p.msPwrClassEn;
    o.configHostAspm = sign_extend(p.configHostAspm);
    o.card_drive_sel = p.cardDriveSel;
    o.sd30DriveSel1v8 = p.sd30DriveSel1v8;
    o.sd30DriveSel3v3 = p.sd30DriveSel3v3;
    o.sd30_clk_drive_sel_1v8 = p.sd30ClkSel1v8;
    o.sd30_cmd_drive_sel_1v8 = p.sd30CmdSel1v8;
    o.sd30_dat_drive_sel_1v8 = p.sd30DatSel1v8;
    o.sd30_clk_drive_sel_3v3 = p.sd30ClkSel3v3;
    o.sd30_cmd_drive_sel_3v3 = p.sd30CmdSel3v3;
    o.sd30_dat_drive_sel_3v3 = p.sd30DatSel3v3;
    o.sd_400mA_ocp_thd = p.sd_400mA_ocp_thd;
    o.sd_800mA_ocp_thd = p.sd_800mA_ocp_thd;
    o.ms_ocp_thd = p.ms_ocp_thd;
    o.sdTransferTimeout = p.sdTransferTimeout;
    // Raises the 2000 of the generic defaults to 2500, whatever a chip had set; element 0 is not
    // touched.
    o.timeout_more[1] = 2500;
    o.timeout_more[2] = 15000;
    o.sd40_timeout = p.sd40_timeout;
    o.autoPowerDown = sign_extend(p.autoPowerDown);
    o.pmosPwrOnInterval = p.pmosPwrOnInterval;
    o.sdVoltageSwitchDelay = p.sdVoltageSwitchDelay;
    o.s3_pwr_off_delay = p.s3_pwr_off_delay;
    o.force_clkreq_0 = p.force_clkreq_0;
    o.ft2_fast_mode = p.ft2_fast_mode;
    o.setDelinkBeforePwrDown = sign_extend(p.setDelinkBeforePwrDown);
    o.chip_word_e = 1;
    o.autoDelinkInL1 = p.autoDelinkInL1;
    o.SdCurrentPrior = p.SdCurrentPrior;
    o.support_mmc = p.support_mmc;
    o.relink_time = p.relink_time;
    o.sd40_nfcu = p.sd40_nfcu;
    o.sd_ddr200_default_tx_phase = p.sd_ddr200_default_tx_phase;
    o.sd_ddr200_default_rx_phase = p.sd_ddr200_default_rx_phase;
    o.sd_sdr104_default_tx_phase = p.sd_sdr104_default_tx_phase;
    o.sd_sdr104_default_rx_phase = p.sd_sdr104_default_rx_phase;
    o.sd_sdr50_default_tx_phase = p.sd_sdr50_default_tx_phase;
    o.sd_sdr50_default_rx_phase = p.sd_sdr50_default_rx_phase;
    o.sd_ddr50_default_tx_phase = p.sd_ddr50_default_tx_phase;
    o.sd_ddr50_default_rx_phase = p.sd_ddr50_default_rx_phase;
    o.mmcDdrTxPhase = p.mmcDdrTxPhase;
    o.mmc_sdr200_tx_phase = p.mmc_sdr200_tx_phase;
    o.sdr104_phase_min_cnt = p.sdr104_phase_min_cnt;
    o.ltr_en = p.ltr_en;
    o.ltr_active_latency = p.ltr_active_latency;
    o.ltr_idle_latency = p.ltr_idle_latency;
    o.ltr_l1off_latency = p.ltr_l1off_latency;
    o.pwr_save_en = p.pwr_save_en;
    o.obff_en = p.obff_en;
    o.phy_optimize = p.phy_optimize;
    o.ltr_l1off_sspwrgate = p.ltr_l1off_sspwrgate;
    o.l1_ss_FE49_en = p.l1_ss_FE49_en;
    o.phy03_bit5_en = p.phy03_bit5_en;
    o.phy19_1f_patch_en = p.eios_patch_en;
    o.aux_clk_freq = p.aux_clk_freq;
    o.clkreq_bypass_short = p.clkreq_bypass_short;
    o.ocp_en = p.ocp_en;
    o.ltr_l1off_snooze_sspwrgate = p.ltr_l1off_snooze_sspwrgate;
    o.reg_0xfe76 = p.reg_0xfe76;
    o.sdr_tx_tuning_en = p.sdr_tx_tuning_en;
    o.force_host_aspm_val = p.force_host_aspm_value;
    o.dev_aspm_mode = sign_extend(p.deviceASPMMode);
    o.rtd3_en = p.rtd3_en;
    o.l1_snooze_delay = p.l1_snooze_delay;
    o.n_lss_dir = p.n_lss_dir;
    o.pcie_oobs_max_value = p.pcie_oobs_max_value;
    o.delay_for_rw_reg = p.delay_for_rw_reg;
    o.cprm_cmd_timeout = p.cprm_cmd_timeout;
    // Packs two switches into one byte: bit 0 for reading, bit 1 for writing. Any nonzero
    // parameter counts as on, so both on gives 3 and write alone gives 2.
    o.sd40_cache_rw_en = UCHAR((p.sd40_cache_read_en ? 1 : 0) | (p.sd40_cache_write_en ? 2 : 0));
    o.ack_every_tlp = p.ack_every_tlp;
    o.thermal_sensor_en = p.thermal_sensor_en;
    o.thermal_direct_to_step3 = p.thermal_direct_to_step3;
    o.thermal_sensor_step1_time = p.thermal_sensor_step1_time;
    o.thermal_sensor_step2_time = p.thermal_sensor_step2_time;
    o.thermal_sensor_step3_time = p.thermal_sensor_step3_time;
    o.thermal_sensor_recovery_time = p.thermal_sensor_recovery_time;
    o.force_stop_after_rw_fail = p.force_stop_after_rw_fail;
    o.sd_d3_cd_en = p.sd_d3_cd_en;
    o.dma_len_ext_en = p.dma_len_ext_en;
    o.sd40_special_seq_en = p.sd40_special_seq_en;
    o.polling_oobs_en = p.polling_oobs_en;
    o.save_oobs_autok_en = p.save_oobs_autok_en;
    o.idle_max_cnt = p.idle_max_cnt;
    o.sd40_hiber_pwr_off_delay = p.sd40_hiber_pwr_off_delay;
    o.sdvcc_pd = p.sdvcc_pd;
    o.retry_time_reduce = p.retry_time_reduce;
}

// Card classes and SD speed modes that the parameters allow.
void copy_card_support(option& o, const Device_Parameters& p)
{
    // Bit 2 is xD, bit 1 Memory Stick, bit 0 SD or MMC. With xD off, Memory Stick and SD on, the
    // result is 0 | 2 | 1 = 3. The xD and Memory Stick switches are shifted as they are, so they
    // must be 0 or 1 to land on their own bit.
    o.card_spt_map = UCHAR(p.support_xd << 2 | p.support_ms << 1 | ((p.support_sd40 | p.support_sd | p.support_mmc) ? 1 : 0));
    ULONG cap = 0;
    // The mask is built from zero, so the capability bits of the chip's defaults do not survive.
    // SD starts with bits 8 to 11, of which the mode switches below may take back 9 to 11.
    if (p.support_sd)
        cap |= 0xF00;
    if (p.support_mmc)
        cap |= 0x2000007;
    if (p.support_sd40)
        cap |= 0x8000;
    if (p.support_sd) {
        // Each switch decides its own bit both ways, and bit 8 has no switch, so it stays while SD
        // is supported. With just SDR50 and DDR50 enabled, 0xF00 loses bit 11 and becomes 0x700.
        const struct {
            UCHAR enabled;
            ULONG bit;
        } modes[] = {{p.ddr200Enable, 1u << 12}, {p.sdr104Enable, 1u << 11}, {p.sdr50Enable, 1u << 9},
                     {p.ddr50Enable, 1u << 10}};
        for (const auto& m : modes)
            cap = m.enabled ? (cap | m.bit) : (cap & ~m.bit);
    }
    o.sd_capability = cap;
    // Brings bit 0 of the card map in line with the mask. MMC alone gives 0x2000007, which meets
    // neither condition, so bit 0 stays as the first statement set it.
    if (cap & 0x8F00)
        o.card_spt_map |= 1;
    else if (cap == 0)
        o.card_spt_map &= UCHAR(~1);
    TAV_TRACE(TAV_DBG_PNP, "sd_capability=%#x \n", o.sd_capability);
    TAV_TRACE(TAV_DBG_PNP, "card_spt_map=%#x \n", o.card_spt_map);
}

} // namespace

void tav_tr_pcie_option_set(fdx* fdx)
{
    cr* c = fdx->cr;
    // A reference to the live parameter block, not a copy: changes made through fdx->CurrentPara
    // further down are visible through p. Both fdx->cr and CurrentPara must be set before the
    // call.
    const Device_Parameters& p = *fdx->CurrentPara;
    option& o = c->option;

    // This function runs again after each power-up; the flag keeps the extra parameters from being
    // loaded again once it is nonzero.
    if (fdx->Io.ExtraParasLoaded == 0)
        tav_load_extr_parameters(fdx);
    // Has to come before the copy, so that anything it changes in the parameter block still
    // reaches the options.
    tav_patch_reg_setting(fdx);

    c->vendor_id = fdx->VendorID;
    c->device_id = fdx->DeviceID;
    c->sub_vendor_id = fdx->SubVendorID;
    c->sub_id = fdx->SubSystemID;

    copy_values(o, p);
    // Follows copy_values so that options it sets are not overwritten by the plain copy; the
    // assignments below still take precedence over it.
    tav_copy_extr_chip_settings(fdx);

    // The counts are in units of 32 ms: a delinkCount of 700 gives 22400 ms. The fast setting
    // replaces the first stage alone with 640 ms, and the other two stages keep their counts.
    o.delink_stage_time[0] = p.fast_delink_en ? 640 : p.delinkCount * 32;
    o.delink_stage_time[1] = p.forceDelinkCount * 32;
    o.delink_stage_time[2] = p.reloadCount * 32;

    copy_card_support(o, p);

    // The registry can add the kept bits but not clear them; all other bits come from the registry
    // alone. With 0x3C from the chip and 0x200 from the registry the result is 0x23C.
    o.dev_flags = (o.dev_flags & DEV_FLAGS_CHIP_KEPT) | p.dev_flags;
    TAV_TRACE(TAV_DBG_PNP, "cr->option.dev_flags = %#x \n", o.dev_flags);
    // Bit 0 follows the registry alone. The other bits are merged, so one that is already set
    // stays set even when the parameter has it clear.
    o.patch_flags = (o.patch_flags & ~1u) | p.patch_flags;
    TAV_TRACE(TAV_DBG_PNP, "cr->option.patch_flags = %#x \n", o.patch_flags);

    // Swaps bit 25 for bit 27 in the stored interrupt mask. With the option off the mask is left
    // as it is; nothing here swaps the bits back.
    if (o.sd_d3_cd_en)
        c->int_enable = (c->int_enable & ~(1u << 25)) | (1u << 27);

    // The first load keeps the link up for ten minutes; the chip key forgets the first
    // load at once when the parameters ask for it, else at the first delink.
    if (p.driverFirstLoad) {
        // Must stay after the stage times are computed above, or the count from the parameters
        // would replace the ten minutes.
        o.delink_stage_time[0] = 600000;
        TAV_TRACE(TAV_DBG_PNP, "DriverFirstLoad, set delink_delay_max_cnt to %d ms \n", o.delink_stage_time[0]);
        TAV_TRACE(TAV_DBG_PNP, "Clar firstload flag \n");
        if (p.clear_first_load_after_loaded_en)
            tav_store_first_load_over(fdx);
    }

    tav_ss_hold_time = p.polling_hold_interval;

    // Windows 10 wakes the reader remotely when the parameters ask for it there.
    if (p.remote_wakeup_win10_en && fdx->OsLevel == TAV_OS_LEVEL_WIN10)
        fdx->CurrentPara->remote_wakeup_en |= 1;
    // Reads the parameter after the Windows 10 step, so the bit set there is included. That bit
    // was written to the parameter block itself and is therefore still there at the next copy.
    o.remote_wakeup_en = p.remote_wakeup_en;
    TAV_TRACE(TAV_DBG_INFO, "fdx->cr->option.remote_wakeup_en=%#x\n", o.remote_wakeup_en);
    TAV_TRACE(TAV_DBG_INFO, "fdx->CurrentPara->remote_wakeup_en=%#x\n", p.remote_wakeup_en);

    // This is just the request: cr_adma3_permitted also demands a nonzero adma_mode, which this
    // function does not assign itself.
    o.adma3_enable = p.adma3_enable;
    o.cq_rand_enable = p.cq_rand_enable;
    o.cq_seq_enable = p.cq_seq_enable;
    o.cq_parallel_enable = p.cq_parallel_enable;
    o.cq_ban_card_enable = p.cq_ban_card_enable;
    o.cq_cache_enable = p.cq_cache_enable;
    o.reg_0xfe6f = p.reg_0xfe6f;
    o.reg_0xfe1c = p.reg_0xfe1c;
    o.sd40_rclk = p.sd40_rclk;
    o.sd40_rc_emp_lv_sel = p.sd40_rc_emp_lv_sel;
    o.sd40_rd_emp_lv_sel = p.sd40_rd_emp_lv_sel;
    o.host_cfg_disable = p.host_cfg_disable;
    o.ddr200_av12_ctl = p.ddr200_av12_ctl;
    o.dv3318_1v8_val = p.dv3318_1v8_val;
    o.ddr200_tx_sft = p.ddr200_tx_sft;
    o.ddr200_rx_sft = p.ddr200_rx_sft;
    o.fifo_rst_en = p.fifo_rst_en;
    o.reg_0xfda8 = p.reg_0xfda8;
    o.reg_0xfda6 = p.reg_0xfda6;
    o.reg_0xfdbc = p.reg_0xfdbc;
    o.pre_nvme_bier_clr = p.pre_nvme_bier_clr;
    TAV_TRACE(TAV_DBG_PNP, "fdx->cr->option.host_cfg_disable=%#x\n", o.host_cfg_disable);
}
