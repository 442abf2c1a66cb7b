// The registry parameters of one reader (Device_Parameters), as far as the core reads
// them, and the configuration services the core calls. The configuration issue owns the
// record's stored (dumped) layout and its loaders; the core copies these fields into its
// option block at every start and power-up.
#pragma once

#include <nt/kernel.h>

struct Device_Parameters {
    // Read by the core directly.
    UCHAR pattern;                 // 3: skip the option copy; 2 written when the core cannot start
    UCHAR usingADMA;
    UCHAR retry_time_reduce;
    UCHAR cq_rand_enable, cq_seq_enable, cq_ban_card_enable; // written back by the core
    UCHAR driverFirstLoad;
    UCHAR clear_first_load_after_loaded_en;
    UCHAR card_detectthread_en;
    UCHAR fast_delink_en;
    ULONG delinkCount, forceDelinkCount, reloadCount;
    ULONG polling_hold_interval; // s
    UCHAR remote_wakeup_en, remote_wakeup_win10_en;
    UCHAR support_sd, support_sd40, support_mmc, support_ms, support_xd;
    UCHAR ddr200Enable, sdr104Enable, sdr50Enable, ddr50Enable;
    ULONG dev_flags, patch_flags;
    UCHAR sd40_cache_read_en, sd40_cache_write_en;
    UCHAR rtd3_en;

    // Copied into the option of the same meaning.
    UCHAR enableMsProFormat;
    ULONG fpgaSdr104, fpgaDdr50, fpgaSdr50, fpgaSdHs, fpgaMmc52M, fpgaMs1BitClk;
    ULONG asicDdr200, asicSdr104, asicDdr50, asicSdr50, SdHighSpeedClock, MMC40Clock, MSHGClock, Ms4BitClock,
        asicMs1BitClk;
    ULONG cd_debounce_time;
    UCHAR ssc_depth_sd_ddr200, ssc_depth_sd_sdr104, ssc_depth_sd_ddr50, ssc_depth_sd_sdr50, ssc_depth_sd_hs,
        ssc_depth_mmc_52m, ssc_depth_ms_hg, ssc_depth_ms_4bit, ssc_depth_low_speed;
    ULONG SdSpeedPrior, sdCtrl, sd40_ctl;
    ULONG usingHwSetting;
    UCHAR sscEnable;
    UCHAR enableAutoDelink;
    UCHAR sd40_reset_retry_en;
    ULONG working_interval_run, working_interval_idle, working_interval_ss;
    UCHAR blinkLed, led_always_on;
    UCHAR vendorLunMode;
    UCHAR deviceASPMValue;
    UCHAR msPwrClassEn;
    UCHAR configHostAspm;
    UCHAR cardDriveSel, sd30DriveSel1v8, sd30DriveSel3v3;
    UCHAR sd30ClkSel1v8, sd30CmdSel1v8, sd30DatSel1v8, sd30ClkSel3v3, sd30CmdSel3v3, sd30DatSel3v3;
    UCHAR sd_400mA_ocp_thd, sd_800mA_ocp_thd, ms_ocp_thd;
    ULONG sdTransferTimeout, sd40_timeout;
    UCHAR autoPowerDown;
    ULONG pmosPwrOnInterval, sdVoltageSwitchDelay, s3_pwr_off_delay, force_clkreq_0, ft2_fast_mode;
    UCHAR setDelinkBeforePwrDown;
    ULONG autoDelinkInL1;
    ULONG SdCurrentPrior, relink_time, sd40_nfcu;
    UCHAR sd_ddr200_default_tx_phase, sd_ddr200_default_rx_phase, sd_sdr104_default_tx_phase,
        sd_sdr104_default_rx_phase, sd_sdr50_default_tx_phase, sd_sdr50_default_rx_phase,
        sd_ddr50_default_tx_phase, sd_ddr50_default_rx_phase;
    UCHAR mmcDdrTxPhase, mmc_sdr200_tx_phase;
    ULONG sdr104_phase_min_cnt;
    ULONG ltr_en, ltr_active_latency, ltr_idle_latency, ltr_l1off_latency;
    UCHAR pwr_save_en;
    ULONG obff_en, phy_optimize;
    UCHAR ltr_l1off_sspwrgate;
    ULONG l1_ss_FE49_en, phy03_bit5_en, aux_clk_freq, clkreq_bypass_short;
    ULONG ocp_en;
    UCHAR ltr_l1off_snooze_sspwrgate, reg_0xfe76, sdr_tx_tuning_en, force_host_aspm_value;
    UCHAR deviceASPMMode;
    ULONG l1_snooze_delay, n_lss_dir;
    UCHAR pcie_oobs_max_value;
    ULONG delay_for_rw_reg, cprm_cmd_timeout;
    UCHAR ack_every_tlp, thermal_sensor_en, thermal_direct_to_step3;
    ULONGLONG thermal_sensor_step1_time, thermal_sensor_step2_time, thermal_sensor_step3_time,
        thermal_sensor_recovery_time;
    UCHAR force_stop_after_rw_fail, sd_d3_cd_en, dma_len_ext_en, sd40_special_seq_en, polling_oobs_en;
    UCHAR save_oobs_autok_en, save_oobs_autok_more;
    ULONG idle_max_cnt, sd40_hiber_pwr_off_delay;
    UCHAR sdvcc_pd, sd40_chip_byte;
    UCHAR adma3_enable, cq_parallel_enable, cq_cache_enable;
    UCHAR reg_0xfe6f, reg_0xfe1c;
    USHORT sd40_rclk;
    UCHAR sd40_rc_emp_lv_sel, sd40_rd_emp_lv_sel;
    UCHAR host_cfg_disable;
    UCHAR ddr200_av12_ctl, dv3318_1v8_val, ddr200_tx_sft, ddr200_rx_sft;
    UCHAR fifo_rst_en, reg_0xfda8, reg_0xfda6, reg_0xfdbc, pre_nvme_bier_clr;
};
