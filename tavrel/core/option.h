// The option block of the chip context: every tunable value that the core, the card
// protocols and the chip modules read. Filled in layers at each start: generic defaults,
// the chip's defaults, the registry parameters of the reader, then the chip's hardware
// straps (option_defaults.cpp, option_copy.cpp, option_hw.cpp).
#pragma once

#include <nt/kernel.h>

// Bits of dev_flags.
constexpr ULONG DEV_FLAG_ASPM_L1_1_EN = 1u << 2;
constexpr ULONG DEV_FLAG_ASPM_L1_2_EN = 1u << 3;
constexpr ULONG DEV_FLAG_PM_L1_1_EN = 1u << 4;
constexpr ULONG DEV_FLAG_PM_L1_2_EN = 1u << 5;
constexpr ULONG DEV_FLAG_LTR_L1SS_PWR_GATE_EN = 1u << 8;
constexpr ULONG DEV_FLAG_FORCE_HOST_ASPM_EN = 1u << 9;
constexpr ULONG DEV_FLAG_POLLING_OCP_EN = 1u << 11;
constexpr ULONG DEV_FLAG_L1_SNOOZE_TEST_EN = 1u << 15;
constexpr ULONG DEV_FLAG_LTR_L1SS_PWR_GATE_CHECK_CARD_EN = 1u << 17;
constexpr ULONG DEV_FLAG_IGNORE_CARD_INT = 1u << 23;
constexpr ULONG DEV_FLAG_UA_ONCE = 1u << 24;
constexpr ULONG DEV_FLAG_MAX_READ_REQ_SIZE_EN = 1u << 28;
constexpr ULONG DEV_FLAG_SD40_WRITE_SPEED_UP_EN = 1u << 30;
// Bits of dev_flags that the chip's defaults keep against the registry copy.
constexpr ULONG DEV_FLAGS_CHIP_KEPT = 0x2000003C;

// The common default erase time-out: two hours.
constexpr ULONG OPTION_ERASE_TIMEOUT_MS = 7200000;

struct option {
    ULONG mspro_formatter_enable;
    ULONG fpgaSdr104, fpgaDdr50, fpgaSdr50, fpgaSdHs, fpgaMmc52M;
    ULONG fpga_clk_more[3]; // FPGA clocks without a parameter: MMC HS200, Memory Stick HG, 4-bit
    ULONG fpgaMs1BitClk;
    ULONG asic_sd_ddr200_clk;
    ULONG asic_sd_sdr104_clk;
    ULONG asic_sd_ddr50_clk;
    ULONG asic_sd_sdr50_clk;
    ULONG asic_sd_hs_clk;
    ULONG asic_mmc_52m_clk;
    ULONG asic_mmc_hs200_clk; // MMC HS200: the chip's default, no parameter
    ULONG asic_ms_hg_clk;
    ULONG Ms4BitClock;
    ULONG asicMs1BitClk;
    ULONG cd_debounce_time; // ms
    UCHAR ssc_depth_sd_ddr200, ssc_depth_sd_sdr104, ssc_depth_sd_ddr50, ssc_depth_sd_sdr50, ssc_depth_sd_hs,
        ssc_depth_mmc_52m, ssc_depth_ms_hg, ssc_depth_ms_4bit, ssc_depth_low_speed;
    ULONG SdSpeedPrior;
    ULONG sdCtrl;
    ULONG sd40_ctl;
    ULONG ss_en;
    UCHAR chip_byte_a;
    ULONG chip_word_a;
    ULONG usingHwSetting;
    ULONG sscEnable;
    ULONG auto_delink_en;
    UCHAR sd40_initial_retry_enable;
    ULONG working_interval_run, working_interval_idle, working_interval_ss; // ms
    UCHAR blinkLed;
    UCHAR led_always_on;
    ULONG adma_mode;
    UCHAR lun_mode;
    UCHAR dev_aspm_val;
    ULONG chip_word_b;
    ULONG aux_pwr_exist;
    UCHAR msPwrClassEn;
    ULONG remote_wakeup_en;
    ULONG chip_word_c;
    ULONG configHostAspm;
    UCHAR card_drive_sel;
    UCHAR sd30DriveSel1v8, sd30DriveSel3v3;
    UCHAR sd30_clk_drive_sel_1v8, sd30_cmd_drive_sel_1v8, sd30_dat_drive_sel_1v8;
    UCHAR sd30_clk_drive_sel_3v3, sd30_cmd_drive_sel_3v3, sd30_dat_drive_sel_3v3;
    UCHAR sd_400mA_ocp_thd, sd_800mA_ocp_thd, ms_ocp_thd;
    ULONG chip_word_d;
    ULONG sdTransferTimeout;
    ULONG timeout_more[3];
    ULONG sd40_timeout;
    ULONG autoPowerDown;
    ULONG pmosPwrOnInterval; // microseconds
    ULONG sdVoltageSwitchDelay;
    ULONG s3_pwr_off_delay;
    ULONG force_clkreq_0;
    ULONG ft2_fast_mode;
    ULONG setDelinkBeforePwrDown;
    ULONG chip_word_e;
    ULONG delink_stage_time[3]; // ms
    ULONG autoDelinkInL1;
    ULONGLONG chip_qword;
    ULONG SdCurrentPrior;
    ULONG chip_word_f;
    ULONG support_mmc;
    ULONG relink_time;
    ULONG sd40_nfcu;
    ULONG auto_delink_allowed;
    UCHAR sd_ddr200_default_tx_phase, sd_ddr200_default_rx_phase, sd_sdr104_default_tx_phase,
        sd_sdr104_default_rx_phase, sd_sdr50_default_tx_phase, sd_sdr50_default_rx_phase,
        sd_ddr50_default_tx_phase, sd_ddr50_default_rx_phase;
    UCHAR mmcDdrTxPhase, mmc_sdr200_tx_phase;
    ULONG sdr104_phase_min_cnt;
    ULONG ltr_en;
    ULONG ltr_enabled, ltr_active;
    ULONG ltr_active_latency, ltr_idle_latency, ltr_l1off_latency;
    UCHAR pwr_save_en;
    ULONG obff_en;
    ULONG phy_optimize;
    UCHAR ltr_l1off_sspwrgate;
    ULONG l1_ss_FE49_en, phy03_bit5_en, aux_clk_freq, clkreq_bypass_short;
    ULONG ocp_en;
    ULONG bipr_write_back;
    UCHAR ltr_l1off_snooze_sspwrgate;
    UCHAR reg_0xfe76;
    UCHAR sdr_tx_tuning_en;
    UCHAR force_host_aspm_val;
    UCHAR card_spt_map;
    ULONG sd_capability;
    ULONG dev_aspm_mode;
    UCHAR rtd3_en;
    ULONG l1_snooze_delay;
    ULONG n_lss_dir;
    UCHAR pcie_oobs_max_value;
    ULONG dev_flags;
    ULONG chip_word_g;
    ULONG patch_flags;
    ULONG delay_for_rw_reg; // ms between two polls of the register port
    ULONG cprm_cmd_timeout;
    ULONG erase_timeout_default; // ms; 0 on chips that leave the erase time-out to the card
    UCHAR sd40_cache_rw_en;
    UCHAR ack_every_tlp;
    UCHAR thermal_sensor_en;
    UCHAR thermal_direct_to_step3;
    ULONGLONG thermal_sensor_step1_time, thermal_sensor_step2_time, thermal_sensor_step3_time,
        thermal_sensor_recovery_time;
    UCHAR force_stop_after_rw_fail;
    UCHAR sd_d3_cd_en;
    UCHAR dma_len_ext_en;
    UCHAR sd40_special_seq_en;
    UCHAR polling_oobs_en;
    UCHAR save_oobs_autok_en, save_oobs_autok_more;
    ULONG idle_max_cnt;
    ULONG sd40_hiber_pwr_off_delay;
    UCHAR sdvcc_pd;
    UCHAR sd40_chip_byte;
    UCHAR adma3_enable, cq_rand_enable, cq_seq_enable, cq_parallel_enable;
    UCHAR cq_ban_card_enable;
    UCHAR cq_cache_enable;
    UCHAR reg_0xfe6f, reg_0xfe1c;
    USHORT sd40_rclk;
    UCHAR sd40_rc_emp_lv_sel, sd40_rd_emp_lv_sel;
    UCHAR host_cfg_disable;
    UCHAR ddr200_av12_ctl, dv3318_1v8_val, ddr200_tx_sft, ddr200_rx_sft;
    UCHAR retry_time_reduce;
    UCHAR fifo_rst_en, reg_0xfda8, reg_0xfda6, reg_0xfdbc, pre_nvme_bier_clr;
    // kc53 straps: write protection from the SMBus state ignored, the RTD3 step on 0xFF7F
    // bit 6 skipped, the SMBus clock state read, the fixed SD Express relink time.
    UCHAR express_wp_ignore, rtd3_skip_ff7f_b6, smbus_en, express_relink_fixed;
    // kc41 family: the PHY 0x19/0x1F patch, the UHS-II OOBS auto-calibration, the memory
    // power cut of kc42a, the UHS-II PHY option word, and the SDIO state kept over a release.
    UCHAR phy19_1f_patch_en, sd40_oobs_autok_en, mem_pwr_cut_en, sd40_phy_opt, keep_sdio_state;
    // The Memory Stick 8-bit bus may be used (kc42 up to IC version 2 without its strap: not).
    UCHAR support_ms_8bit;
};

struct cr;
struct fdx;

// Generic defaults (every chip's init_options starts with them).
void cr_init_generic_options(cr* cr);
// The reader's registry parameters into the options, at start and after each power-up.
void tav_tr_pcie_option_set(fdx* fdx);
// Refines options from the chip's strap dwords 0x724 and 0x814; 0 or 1.
int cr_init_generic_options_from_hw(cr* cr);
// Settles runtime D3 against auto delink by bit 8 of strap dword 0x814 (kc31 and kc32
// initialisations, after their autoload step).
void cr_patch_hw_setting(cr* cr);

// Whether ADMA3 may carry SD transfers: the option asks for it and the DMA adapter hands
// out scatter/gather lists (`adma_mode`), which an ADMA3 chain appends after its command
// descriptors. Without scatter/gather the transport moves the data in single buffers
// and never sends a chain, so the card side must be set up through register batches.
inline UCHAR cr_adma3_permitted(const option& o) { return (o.adma3_enable != 0 && o.adma_mode != 0) ? 1 : 0; }

// Traces the effective options, then every named dev_flags bit.
void cr_print_option(cr* cr);
void cr_print_flags(cr* cr);

// Seconds of IDLE before SS, one value for the driver (replaced at every option copy).
extern ULONG tav_ss_hold_time;
