// The registry parameters of one reader (Device_Parameters): the record the function
// device keeps inline in its extension and reaches through `CurrentPara` (pParas).
//
// Its stored layout is an external format: the raw parameter dump copies the 441 bytes
// unchanged to user mode. So the record is packed with one-byte alignment, every field
// follows the one before it with no gap (16-, 32- and 64-bit fields lie unaligned), all
// multi-byte fields are little-endian, and every offset below is pinned by a static_assert.
// Read and write the fields one at a time by name; never take a pointer to a field wider
// than a byte.
#pragma once

#include <nt/kernel.h>

#include <cstdint>

// Values of `rtd3_mode` ("RTD3Enable") beyond following the platform (0 and 1).
constexpr uint8_t TAV_RTD3_MODE_FORCE_HOT = 2;
constexpr uint8_t TAV_RTD3_MODE_FORCE_COLD = 3;
constexpr uint8_t TAV_RTD3_MODE_OFF = 4; // selective suspend and runtime D3 off

#pragma pack(push, 1)
struct Device_Parameters {
    int8_t showPowerPage;                        // 0x000 read and dumped only; no behaviour depends on it
    int8_t icon;                                 // 0x001 write drive icons and labels for the LUNs
    int8_t mac;                                  // 0x002 re-enumerate the children on card changes; 0 shows icons without a card
    int8_t pattern;                              // 0x003 3: skip the option step at start and power-up; 2 set when the core cannot be built
    int8_t iconGroup;                            // 0x004 icon group: which icon set and labels are written
    int8_t enableMsProFormat;                    // 0x005 Memory Stick PRO format allowed
    int8_t deviceASPMMode;                       // 0x006 ASPM mode of the reader
    int8_t configHostAspm;                       // 0x007 configure ASPM of the parent bridge
    int8_t enableAutoDelink;                     // 0x008 automatic delink allowed (adjusted by the runtime-D3 patch)
    int8_t autoPowerDown;                        // 0x009 automatic power-down
    uint8_t cardDriveSel;                        // 0x00A card pad drive strength
    uint8_t sd30DriveSel1v8;                     // 0x00B SD pad drive selection at 1.8 V
    uint8_t sd30DriveSel3v3;                     // 0x00C SD pad drive selection at 3.3 V
    uint8_t sd30ClkSel1v8;                       // 0x00D SD clock pad drive at 1.8 V
    uint8_t sd30CmdSel1v8;                       // 0x00E SD command pad drive at 1.8 V
    uint8_t sd30DatSel1v8;                       // 0x00F SD data pad drive at 1.8 V
    uint8_t sd30ClkSel3v3;                       // 0x010 SD clock pad drive at 3.3 V
    uint8_t sd30CmdSel3v3;                       // 0x011 SD command pad drive at 3.3 V
    uint8_t sd30DatSel3v3;                       // 0x012 SD data pad drive at 3.3 V
    int8_t sscEnable;                            // 0x013 spread-spectrum clocking
    int8_t setDelinkBeforePwrDown;               // 0x014 delink before power-down
    uint8_t vendorLunMode;                       // 0x015 LUN layout mode
    uint8_t ssc_depth_sd_sdr104;                 // 0x016 spread-spectrum depth, SD SDR104
    uint8_t ssc_depth_sd_sdr50;                  // 0x017 spread-spectrum depth, SD SDR50
    uint8_t ssc_depth_sd_ddr50;                  // 0x018 spread-spectrum depth, SD DDR50
    uint8_t ssc_depth_sd_ddr200;                 // 0x019 spread-spectrum depth, SD DDR200
    uint8_t ssc_depth_sd_hs;                     // 0x01A spread-spectrum depth, SD high speed
    uint8_t ssc_depth_mmc_52m;                   // 0x01B spread-spectrum depth, MMC 52 MHz
    uint8_t ssc_depth_ms_hg;                     // 0x01C spread-spectrum depth, Memory Stick HG
    uint8_t ssc_depth_ms_4bit;                   // 0x01D spread-spectrum depth, Memory Stick 4-bit
    uint8_t ssc_depth_low_speed;                 // 0x01E spread-spectrum depth, low speed
    uint8_t force_clkreq_0;                      // 0x01F force CLKREQ# low
    uint8_t usingHwSetting;                      // 0x020 take settings from the chip and firmware (also the firmware runtime-D3 rule)
    uint8_t deviceASPMValue;                     // 0x021 ASPM value of the reader
    uint8_t usingADMA;                           // 0x022 use ADMA descriptors for DMA
    uint8_t sd_400mA_ocp_thd;                    // 0x023 over-current threshold, SD at 400 mA
    uint8_t sd_800mA_ocp_thd;                    // 0x024 over-current threshold, SD at 800 mA
    uint8_t ms_ocp_thd;                          // 0x025 over-current threshold, Memory Stick
    uint8_t suppressSdLun;                       // 0x026 not loaded; stays 0
    uint8_t ddr200Enable;                        // 0x027 SD DDR200 allowed
    uint8_t sdr104Enable;                        // 0x028 SD SDR104 allowed
    uint8_t sdr50Enable;                         // 0x029 SD SDR50 allowed
    uint8_t ddr50Enable;                         // 0x02A SD DDR50 allowed
    uint8_t driverFirstLoad;                     // 0x02B first load after installation; cleared with its registry value
    uint8_t autoDelinkInL1;                      // 0x02C automatic delink in L1
    uint8_t blinkLed;                            // 0x02D blink the LED
    uint8_t msPwrClassEn;                        // 0x02E Memory Stick power class
    uint8_t KeepDiskStateDuringSuspend;          // 0x02F keep the disk state during suspend
    uint32_t delinkCount;                        // 0x030 delink count; the option holds 32 times it (640 with fast_delink_en)
    uint32_t forceDelinkCount;                   // 0x034 forced delink count; the option holds 32 times it
    uint32_t reloadCount;                        // 0x038 reload count; the option holds 32 times it
    uint32_t sdLunRWDelayTime;                   // 0x03C not loaded; stays 0
    uint32_t pmosPwrOnInterval;                  // 0x040 card power-on interval
    uint32_t sdVoltageSwitchDelay;               // 0x044 SD voltage switch delay
    uint32_t rtd3Interval;                       // 0x048 idle time in seconds before selective suspend (idle timer)
    uint32_t SdHighSpeedClock;                   // 0x04C SD high-speed clock
    uint32_t MMC40Clock;                         // 0x050 MMC 4.x clock
    uint32_t MSHGClock;                          // 0x054 Memory Stick HG clock
    uint32_t Ms4BitClock;                        // 0x058 Memory Stick 4-bit clock
    uint32_t SdSpeedPrior;                       // 0x05C SD speed priority
    uint32_t SdCurrentPrior;                     // 0x060 SD current priority
    uint32_t sdTransferTimeout;                  // 0x064 SD transfer time-out
    uint32_t fpgaSdr104;                         // 0x068 SDR104 clock of an FPGA build of the chip
    uint32_t fpgaDdr50;                          // 0x06C DDR50 clock of an FPGA build
    uint32_t fpgaSdr50;                          // 0x070 SDR50 clock of an FPGA build
    uint32_t fpgaSdHs;                           // 0x074 SD high-speed clock of an FPGA build
    uint32_t fpgaMmc52M;                         // 0x078 MMC 52 MHz clock of an FPGA build
    uint32_t asicSdr104;                         // 0x07C SDR104 clock
    uint32_t asicDdr50;                          // 0x080 DDR50 clock; only the low 8 bits of the registry value
    uint32_t asicSdr50;                          // 0x084 SDR50 clock; only the low 8 bits of the registry value
    uint32_t asicDdr200;                         // 0x088 DDR200 clock
    uint32_t sdCtrl;                             // 0x08C SD control word
    uint8_t mmcDdrTxPhase;                       // 0x090 MMC DDR transmit phase
    uint32_t asicMs1BitClk;                      // 0x091 Memory Stick serial clock
    uint32_t fpgaMs1BitClk;                      // 0x095 Memory Stick serial clock of an FPGA build
    uint8_t led_always_on;                       // 0x099 LED always on
    uint8_t failWAftQPwr;                        // 0x09A kc61 family: fail WRITE(10) after a query-power request
    uint8_t pmos_self_open_mode;                 // 0x09B not loaded; stays 0
    uint32_t relink_time;                        // 0x09C relink time
    uint8_t diffSTCAfterSuspend;                 // 0x0A0 compare the card identity after suspend
    uint16_t phy0x08_val;                        // 0x0A1 PHY register 0x08 value
    uint16_t phy0x00_val;                        // 0x0A3 PHY register 0x00 value
    uint16_t phy0x01_val;                        // 0x0A5 PHY register 0x01 value
    uint16_t phy0x03_val;                        // 0x0A7 PHY register 0x03 value
    uint8_t ltr_en;                              // 0x0A9 LTR enable
    uint32_t working_interval_run;               // 0x0AA polling interval in the RUN state
    uint32_t detect_interval;                    // 0x0AE polling interval of the card-detect thread
    uint32_t working_interval_idle;              // 0x0B2 polling interval in the IDLE state
    uint32_t working_interval_ss;                // 0x0B6 polling interval in the SS state
    uint8_t container_id_mode;                   // 0x0BA container identifier mode of the child devices
    uint8_t sd_ddr200_default_tx_phase;          // 0x0BB default transmit phase, DDR200
    uint8_t sd_ddr200_default_rx_phase;          // 0x0BC default receive phase, DDR200
    uint8_t sd_sdr104_default_tx_phase;          // 0x0BD default transmit phase, SDR104
    uint8_t sd_sdr104_default_rx_phase;          // 0x0BE default receive phase, SDR104
    uint8_t sd_sdr50_default_tx_phase;           // 0x0BF default transmit phase, SDR50
    uint8_t sd_sdr50_default_rx_phase;           // 0x0C0 default receive phase, SDR50
    uint8_t sd_ddr50_default_tx_phase;           // 0x0C1 default transmit phase, DDR50
    uint8_t sd_ddr50_default_rx_phase;           // 0x0C2 default receive phase, DDR50
    uint8_t sd40_rclk;                           // 0x0C3 UHS-II reference clock setting (low byte of the 16-bit option)
    uint8_t phy_optimize;                        // 0x0C4 PHY optimisation
    uint8_t sdr_tx_tuning_en;                    // 0x0C5 SDR transmit tuning
    uint8_t obff_en;                             // 0x0C6 OBFF enable
    uint8_t force_host_aspm_value;               // 0x0C7 ASPM value forced on the parent bridge
    uint32_t ltr_enabled;                        // 0x0C8 not loaded; stays 0
    uint32_t ltr_active;                         // 0x0CC not loaded; stays 0
    uint32_t ltr_active_latency;                 // 0x0D0 LTR active latency
    uint32_t ltr_idle_latency;                   // 0x0D4 LTR idle latency
    uint32_t ltr_l1off_latency;                  // 0x0D8 LTR latency with L1 off
    uint8_t ltr_l1off_sspwrgate;                 // 0x0DC L1-off power-gate value
    uint8_t ltr_l1off_snooze_sspwrgate;          // 0x0DD L1-off snooze power-gate value
    uint8_t l1_ss_FE49_en;                       // 0x0DE L1 substates through register 0xFE49
    uint8_t phy03_bit5_en;                       // 0x0DF PHY register 0x03 bit 5
    uint8_t pwr_save_en;                         // 0x0E0 power saving
    uint8_t aux_clk_freq;                        // 0x0E1 auxiliary clock frequency
    uint8_t clkreq_bypass_short;                 // 0x0E2 CLKREQ# bypass short
    uint8_t reg_0xfe76;                          // 0x0E3 value for chip register 0xFE76
    uint8_t support_xd;                          // 0x0E4 xD card class supported
    uint8_t support_ms;                          // 0x0E5 Memory Stick card class supported
    uint8_t support_mmc;                         // 0x0E6 MMC supported
    uint8_t support_sd;                          // 0x0E7 SD card class supported
    uint8_t support_sd40;                        // 0x0E8 UHS-II supported
    uint8_t removable_control;                   // 0x0E9 Removable / SurpriseRemovalOK bits of the capability answers
    uint8_t turbo_enable;                        // 0x0EA adapter property reports max_transfer_len (0: 0x10000 bytes, 17 pages)
    uint8_t rtd3_en;                             // 0x0EB runtime D3 enabled (derived)
    uint8_t rtd3_mode;                           // 0x0EC runtime-D3 mode: 1 to 3 enable it, 4 keeps selective suspend off
    uint8_t ocp_en;                              // 0x0ED over-current protection
    uint32_t dev_flags;                          // 0x0EE device flag bits (table below)
    uint32_t patch_flags;                        // 0x0F2 chip patch bits (table below)
    uint8_t mm_mode_enable;                      // 0x0F6 locate the ECAM window at AddDevice
    uint32_t sd40_ctl;                           // 0x0F7 UHS-II control word
    uint16_t sd40_nfcu;                          // 0x0FB UHS-II flow-control units
    uint32_t cd_debounce_time;                   // 0x0FD card-detect debounce time
    uint32_t s3_pwr_off_delay;                   // 0x101 power-off delay at S3
    uint8_t ocp_glitch;                          // 0x105 over-current glitch times: SD VCC bits 0-3, SD VIO bits 4-7
    uint8_t l1_snooze_delay;                     // 0x106 L1 snooze delay
    uint16_t phy0x19_val;                        // 0x107 PHY register 0x19 value
    uint16_t phy0x1e_val;                        // 0x109 PHY register 0x1E value
    uint16_t phy0x1e_val_l1ss_off;               // 0x10B PHY register 0x1E value with L1 substates off
    uint8_t kc61_fast_startup_en;                // 0x10D fast start-up (kc61b)
    uint16_t phy0x05_val;                        // 0x10E PHY register 0x05 value
    uint8_t card_detectthread_en;                // 0x110 start the card-detect thread
    uint16_t phy0x02_val;                        // 0x111 PHY register 0x02 value
    uint16_t phy0x06_val;                        // 0x113 PHY register 0x06 value
    uint16_t phy0x07_val;                        // 0x115 PHY register 0x07 value
    uint16_t phy0x1d_val;                        // 0x117 PHY register 0x1D value
    uint8_t av12s_val;                           // 0x119 AV12S value
    uint8_t disk_bus_type;                       // 0x11A STORAGE_BUS_TYPE reported by the storage property queries
    uint32_t delay_for_rw_reg;                   // 0x11B delay for register access
    uint8_t pwron_workitem_check_en;             // 0x11F power-on work-item check
    uint16_t phy0x82_val;                        // 0x120 PHY register 0x82 value
    uint16_t phy0x92_val;                        // 0x122 PHY register 0x92 value
    uint8_t fast_delink_en;                      // 0x124 fast delink without media
    uint32_t n_lss_dir;                          // 0x125 UHS-II N_LSS_DIR value
    uint8_t clear_first_load_after_loaded_en;    // 0x129 clear FirstLoad after the first load
    uint16_t phy0x87_val;                        // 0x12A PHY register 0x87 value
    uint8_t stb_lh_time;                         // 0x12C STB LH time
    uint16_t phy0x90_val;                        // 0x12D PHY register 0x90 value
    uint16_t phy0x88_val;                        // 0x12F PHY register 0x88 value
    uint16_t phy0x85_val;                        // 0x131 PHY register 0x85 value
    uint32_t sd40_timeout;                       // 0x133 UHS-II time-out
    uint32_t poweron_delay_resume_from_S3S4;     // 0x137 power-on delay on resume from S3 or S4
    uint8_t poweron_delay_bypass_with_delink_en; // 0x13B skip that delay when delinked
    uint32_t cprm_cmd_timeout;                   // 0x13C CPRM command time-out
    uint8_t eidle_num;                           // 0x140 electrical-idle count
    uint8_t rwcfg_mm_mode;                       // 0x141 configuration reads and writes through the ECAM window
    uint8_t global_host_cfg_addr_en;             // 0x142 parent-bridge configuration access through the ECAM window
    uint32_t sdr104_phase_min_cnt;               // 0x143 minimum phase count of SDR104 tuning
    uint8_t msiEnable;                           // 0x147 message-signalled interrupts
    uint8_t msiCount;                            // 0x148 number of MSI messages
    uint8_t mmc_sdr200_tx_phase;                 // 0x149 MMC HS200 transmit phase
    uint8_t keep_dx_ignore_ioctl_en;             // 0x14A 1: only some device-control codes wake the reader from selective suspend
    uint32_t max_len_sg_entry;                   // 0x14B longest scatter/gather entry in bytes
    uint8_t ft2_fast_mode;                       // 0x14F FT2 fast mode
    uint32_t tdma_size;                          // 0x150 TDMA buffer size setting; at most 10 after loading
    uint8_t sd40_cache_write_en;                 // 0x154 UHS-II write cache
    uint8_t sd40_cache_read_en;                  // 0x155 UHS-II read cache
    uint8_t pcie_oobs_max_value;                 // 0x156 PCI Express OOBS maximum value
    uint8_t keep_cprm_without_rw_en;             // 0x157 keep CPRM state without read/write
    uint8_t cprmRWTimeoutTestEnable;             // 0x158 not loaded; stays 0
    uint8_t ack_every_tlp;                       // 0x159 acknowledge every TLP
    uint16_t phy0x82_val_patch;                  // 0x15A PHY register 0x82 value for the patch
    uint8_t thermal_sensor_en;                   // 0x15C thermal throttling
    uint64_t thermal_sensor_step1_time;          // 0x15D thermal step 1 time
    uint64_t thermal_sensor_step2_time;          // 0x165 thermal step 2 time
    uint64_t thermal_sensor_step3_time;          // 0x16D thermal step 3 time
    uint64_t thermal_sensor_recovery_time;       // 0x175 thermal recovery time
    uint8_t sd_d3_cd_en;                         // 0x17D SD card detection in D3
    uint16_t phy0x1a_val;                        // 0x17E PHY register 0x1A value
    uint8_t polling_hold_en;                     // 0x180 polling thread held until released
    uint32_t polling_hold_interval;              // 0x181 polling hold interval
    uint8_t force_stop_after_rw_fail;            // 0x185 force stop after a failed read/write
    uint8_t dma_len_ext_en;                      // 0x186 extended DMA length
    uint32_t max_transfer_len;                   // 0x187 largest transfer in bytes (adapter property, read/write cache)
    uint8_t sd40_special_seq_en;                 // 0x18B UHS-II special sequence
    uint8_t polling_oobs_en;                     // 0x18C OOBS polling
    uint8_t save_oobs_autok_en;                  // 0x18D save OOBS auto-calibration
    uint8_t mem_pwr_cut_en;                      // 0x18E memory power cut
    uint8_t remote_wakeup_en;                    // 0x18F remote wake-up (wait-wake)
    uint8_t thermal_direct_to_step3;             // 0x190 thermal throttling goes straight to step 3
    uint8_t remote_wakeup_win10_en;              // 0x191 on Windows 10 the option step also sets remote_wakeup_en
    uint32_t idle_max_cnt;                       // 0x192 idle count limit
    uint32_t sd40_hiber_pwr_off_delay;           // 0x196 UHS-II hibernate power-off delay
    uint8_t sdvcc_pd;                            // 0x19A SD VCC pull-down
    uint8_t mediaRemovable;                      // 0x19B child devices report removable media
    uint8_t sd40_reset_retry_en;                 // 0x19C UHS-II reset retry
    uint8_t ge_cmd_insert_csq_en;                // 0x19D queue the pass-through commands that otherwise run at once
    uint8_t eios_patch_en;                       // 0x19E EIOS patch
    uint8_t supportPoFx;                         // 0x19F register with the power framework (cleared by the PoFx rule)
    uint8_t f1StateInterval;                     // 0x1A0 read and kept in the record only; no behaviour depends on it
    uint8_t f2StateInterval;                     // 0x1A1 read and kept in the record only; no behaviour depends on it
    uint8_t f3StateInterval;                     // 0x1A2 read and kept in the record only; no behaviour depends on it
    uint8_t QuickShutDownWithRTD3;               // 0x1A3 quick shut-down with runtime D3 (system query-power path)
    uint8_t adma3_enable;                        // 0x1A4 ADMA3 descriptors
    uint8_t reg_0xfe6f;                          // 0x1A5 value for chip register 0xFE6F
    uint8_t sd40_rc_emp_lv_sel;                  // 0x1A6 UHS-II RC emphasis level
    uint8_t sd40_rd_emp_lv_sel;                  // 0x1A7 UHS-II RD emphasis level
    uint8_t cq_seq_enable;                       // 0x1A8 SD command queue for sequential transfers
    uint8_t cq_rand_enable;                      // 0x1A9 SD command queue for random transfers
    uint8_t cq_cache_enable;                     // 0x1AA SD command-queue cache
    uint8_t cq_parallel_enable;                  // 0x1AB SD command-queue parallel status polling
    uint8_t cq_ban_card_enable;                  // 0x1AC SD command-queue card ban list
    uint8_t reg_0xfe1c;                          // 0x1AD value for chip register 0xFE1C
    uint8_t host_cfg_disable;                    // 0x1AE no access to the parent bridge's configuration space
    uint8_t ddr200_av12_ctl;                     // 0x1AF DDR200 AV12 control
    uint8_t dv3318_1v8_val;                      // 0x1B0 DV3318 1.8 V value
    uint8_t ddr200_tx_sft;                       // 0x1B1 DDR200 transmit shift
    uint8_t ddr200_rx_sft;                       // 0x1B2 DDR200 receive shift
    uint8_t retry_time_reduce;                   // 0x1B3 one card reset attempt instead of five
    uint8_t fifo_rst_en;                         // 0x1B4 FIFO reset
    uint8_t reg_0xfda8;                          // 0x1B5 value for chip register 0xFDA8
    uint8_t reg_0xfda6;                          // 0x1B6 value for chip register 0xFDA6
    uint8_t reg_0xfdbc;                          // 0x1B7 value for chip register 0xFDBC
    uint8_t pre_nvme_bier_clr;                   // 0x1B8 clear the bus interrupt enable before the SD Express hand-off
};
#pragma pack(pop)

constexpr ULONG TAV_DEVICE_PARAMETERS_SIZE = 441;
static_assert(sizeof(Device_Parameters) == TAV_DEVICE_PARAMETERS_SIZE, "the dumped record is 441 bytes");

#define TAV_PARAM_AT(field, offset) \
    static_assert(offsetof(Device_Parameters, field) == (offset), "offset of " #field " in the dumped record")
TAV_PARAM_AT(showPowerPage, 0x000);
TAV_PARAM_AT(icon, 0x001);
TAV_PARAM_AT(mac, 0x002);
TAV_PARAM_AT(pattern, 0x003);
TAV_PARAM_AT(iconGroup, 0x004);
TAV_PARAM_AT(enableMsProFormat, 0x005);
TAV_PARAM_AT(deviceASPMMode, 0x006);
TAV_PARAM_AT(configHostAspm, 0x007);
TAV_PARAM_AT(enableAutoDelink, 0x008);
TAV_PARAM_AT(autoPowerDown, 0x009);
TAV_PARAM_AT(cardDriveSel, 0x00A);
TAV_PARAM_AT(sd30DriveSel1v8, 0x00B);
TAV_PARAM_AT(sd30DriveSel3v3, 0x00C);
TAV_PARAM_AT(sd30ClkSel1v8, 0x00D);
TAV_PARAM_AT(sd30CmdSel1v8, 0x00E);
TAV_PARAM_AT(sd30DatSel1v8, 0x00F);
TAV_PARAM_AT(sd30ClkSel3v3, 0x010);
TAV_PARAM_AT(sd30CmdSel3v3, 0x011);
TAV_PARAM_AT(sd30DatSel3v3, 0x012);
TAV_PARAM_AT(sscEnable, 0x013);
TAV_PARAM_AT(setDelinkBeforePwrDown, 0x014);
TAV_PARAM_AT(vendorLunMode, 0x015);
TAV_PARAM_AT(ssc_depth_sd_sdr104, 0x016);
TAV_PARAM_AT(ssc_depth_sd_sdr50, 0x017);
TAV_PARAM_AT(ssc_depth_sd_ddr50, 0x018);
TAV_PARAM_AT(ssc_depth_sd_ddr200, 0x019);
TAV_PARAM_AT(ssc_depth_sd_hs, 0x01A);
TAV_PARAM_AT(ssc_depth_mmc_52m, 0x01B);
TAV_PARAM_AT(ssc_depth_ms_hg, 0x01C);
TAV_PARAM_AT(ssc_depth_ms_4bit, 0x01D);
TAV_PARAM_AT(ssc_depth_low_speed, 0x01E);
TAV_PARAM_AT(force_clkreq_0, 0x01F);
TAV_PARAM_AT(usingHwSetting, 0x020);
TAV_PARAM_AT(deviceASPMValue, 0x021);
TAV_PARAM_AT(usingADMA, 0x022);
TAV_PARAM_AT(sd_400mA_ocp_thd, 0x023);
TAV_PARAM_AT(sd_800mA_ocp_thd, 0x024);
TAV_PARAM_AT(ms_ocp_thd, 0x025);
TAV_PARAM_AT(suppressSdLun, 0x026);
TAV_PARAM_AT(ddr200Enable, 0x027);
TAV_PARAM_AT(sdr104Enable, 0x028);
TAV_PARAM_AT(sdr50Enable, 0x029);
TAV_PARAM_AT(ddr50Enable, 0x02A);
TAV_PARAM_AT(driverFirstLoad, 0x02B);
TAV_PARAM_AT(autoDelinkInL1, 0x02C);
TAV_PARAM_AT(blinkLed, 0x02D);
TAV_PARAM_AT(msPwrClassEn, 0x02E);
TAV_PARAM_AT(KeepDiskStateDuringSuspend, 0x02F);
TAV_PARAM_AT(delinkCount, 0x030);
TAV_PARAM_AT(forceDelinkCount, 0x034);
TAV_PARAM_AT(reloadCount, 0x038);
TAV_PARAM_AT(sdLunRWDelayTime, 0x03C);
TAV_PARAM_AT(pmosPwrOnInterval, 0x040);
TAV_PARAM_AT(sdVoltageSwitchDelay, 0x044);
TAV_PARAM_AT(rtd3Interval, 0x048);
TAV_PARAM_AT(SdHighSpeedClock, 0x04C);
TAV_PARAM_AT(MMC40Clock, 0x050);
TAV_PARAM_AT(MSHGClock, 0x054);
TAV_PARAM_AT(Ms4BitClock, 0x058);
TAV_PARAM_AT(SdSpeedPrior, 0x05C);
TAV_PARAM_AT(SdCurrentPrior, 0x060);
TAV_PARAM_AT(sdTransferTimeout, 0x064);
TAV_PARAM_AT(fpgaSdr104, 0x068);
TAV_PARAM_AT(fpgaDdr50, 0x06C);
TAV_PARAM_AT(fpgaSdr50, 0x070);
TAV_PARAM_AT(fpgaSdHs, 0x074);
TAV_PARAM_AT(fpgaMmc52M, 0x078);
TAV_PARAM_AT(asicSdr104, 0x07C);
TAV_PARAM_AT(asicDdr50, 0x080);
TAV_PARAM_AT(asicSdr50, 0x084);
TAV_PARAM_AT(asicDdr200, 0x088);
TAV_PARAM_AT(sdCtrl, 0x08C);
TAV_PARAM_AT(mmcDdrTxPhase, 0x090);
TAV_PARAM_AT(asicMs1BitClk, 0x091);
TAV_PARAM_AT(fpgaMs1BitClk, 0x095);
TAV_PARAM_AT(led_always_on, 0x099);
TAV_PARAM_AT(failWAftQPwr, 0x09A);
TAV_PARAM_AT(pmos_self_open_mode, 0x09B);
TAV_PARAM_AT(relink_time, 0x09C);
TAV_PARAM_AT(diffSTCAfterSuspend, 0x0A0);
TAV_PARAM_AT(phy0x08_val, 0x0A1);
TAV_PARAM_AT(phy0x00_val, 0x0A3);
TAV_PARAM_AT(phy0x01_val, 0x0A5);
TAV_PARAM_AT(phy0x03_val, 0x0A7);
TAV_PARAM_AT(ltr_en, 0x0A9);
TAV_PARAM_AT(working_interval_run, 0x0AA);
TAV_PARAM_AT(detect_interval, 0x0AE);
TAV_PARAM_AT(working_interval_idle, 0x0B2);
TAV_PARAM_AT(working_interval_ss, 0x0B6);
TAV_PARAM_AT(container_id_mode, 0x0BA);
TAV_PARAM_AT(sd_ddr200_default_tx_phase, 0x0BB);
TAV_PARAM_AT(sd_ddr200_default_rx_phase, 0x0BC);
TAV_PARAM_AT(sd_sdr104_default_tx_phase, 0x0BD);
TAV_PARAM_AT(sd_sdr104_default_rx_phase, 0x0BE);
TAV_PARAM_AT(sd_sdr50_default_tx_phase, 0x0BF);
TAV_PARAM_AT(sd_sdr50_default_rx_phase, 0x0C0);
TAV_PARAM_AT(sd_ddr50_default_tx_phase, 0x0C1);
TAV_PARAM_AT(sd_ddr50_default_rx_phase, 0x0C2);
TAV_PARAM_AT(sd40_rclk, 0x0C3);
TAV_PARAM_AT(phy_optimize, 0x0C4);
TAV_PARAM_AT(sdr_tx_tuning_en, 0x0C5);
TAV_PARAM_AT(obff_en, 0x0C6);
TAV_PARAM_AT(force_host_aspm_value, 0x0C7);
TAV_PARAM_AT(ltr_enabled, 0x0C8);
TAV_PARAM_AT(ltr_active, 0x0CC);
TAV_PARAM_AT(ltr_active_latency, 0x0D0);
TAV_PARAM_AT(ltr_idle_latency, 0x0D4);
TAV_PARAM_AT(ltr_l1off_latency, 0x0D8);
TAV_PARAM_AT(ltr_l1off_sspwrgate, 0x0DC);
TAV_PARAM_AT(ltr_l1off_snooze_sspwrgate, 0x0DD);
TAV_PARAM_AT(l1_ss_FE49_en, 0x0DE);
TAV_PARAM_AT(phy03_bit5_en, 0x0DF);
TAV_PARAM_AT(pwr_save_en, 0x0E0);
TAV_PARAM_AT(aux_clk_freq, 0x0E1);
TAV_PARAM_AT(clkreq_bypass_short, 0x0E2);
TAV_PARAM_AT(reg_0xfe76, 0x0E3);
TAV_PARAM_AT(support_xd, 0x0E4);
TAV_PARAM_AT(support_ms, 0x0E5);
TAV_PARAM_AT(support_mmc, 0x0E6);
TAV_PARAM_AT(support_sd, 0x0E7);
TAV_PARAM_AT(support_sd40, 0x0E8);
TAV_PARAM_AT(removable_control, 0x0E9);
TAV_PARAM_AT(turbo_enable, 0x0EA);
TAV_PARAM_AT(rtd3_en, 0x0EB);
TAV_PARAM_AT(rtd3_mode, 0x0EC);
TAV_PARAM_AT(ocp_en, 0x0ED);
TAV_PARAM_AT(dev_flags, 0x0EE);
TAV_PARAM_AT(patch_flags, 0x0F2);
TAV_PARAM_AT(mm_mode_enable, 0x0F6);
TAV_PARAM_AT(sd40_ctl, 0x0F7);
TAV_PARAM_AT(sd40_nfcu, 0x0FB);
TAV_PARAM_AT(cd_debounce_time, 0x0FD);
TAV_PARAM_AT(s3_pwr_off_delay, 0x101);
TAV_PARAM_AT(ocp_glitch, 0x105);
TAV_PARAM_AT(l1_snooze_delay, 0x106);
TAV_PARAM_AT(phy0x19_val, 0x107);
TAV_PARAM_AT(phy0x1e_val, 0x109);
TAV_PARAM_AT(phy0x1e_val_l1ss_off, 0x10B);
TAV_PARAM_AT(kc61_fast_startup_en, 0x10D);
TAV_PARAM_AT(phy0x05_val, 0x10E);
TAV_PARAM_AT(card_detectthread_en, 0x110);
TAV_PARAM_AT(phy0x02_val, 0x111);
TAV_PARAM_AT(phy0x06_val, 0x113);
TAV_PARAM_AT(phy0x07_val, 0x115);
TAV_PARAM_AT(phy0x1d_val, 0x117);
TAV_PARAM_AT(av12s_val, 0x119);
TAV_PARAM_AT(disk_bus_type, 0x11A);
TAV_PARAM_AT(delay_for_rw_reg, 0x11B);
TAV_PARAM_AT(pwron_workitem_check_en, 0x11F);
TAV_PARAM_AT(phy0x82_val, 0x120);
TAV_PARAM_AT(phy0x92_val, 0x122);
TAV_PARAM_AT(fast_delink_en, 0x124);
TAV_PARAM_AT(n_lss_dir, 0x125);
TAV_PARAM_AT(clear_first_load_after_loaded_en, 0x129);
TAV_PARAM_AT(phy0x87_val, 0x12A);
TAV_PARAM_AT(stb_lh_time, 0x12C);
TAV_PARAM_AT(phy0x90_val, 0x12D);
TAV_PARAM_AT(phy0x88_val, 0x12F);
TAV_PARAM_AT(phy0x85_val, 0x131);
TAV_PARAM_AT(sd40_timeout, 0x133);
TAV_PARAM_AT(poweron_delay_resume_from_S3S4, 0x137);
TAV_PARAM_AT(poweron_delay_bypass_with_delink_en, 0x13B);
TAV_PARAM_AT(cprm_cmd_timeout, 0x13C);
TAV_PARAM_AT(eidle_num, 0x140);
TAV_PARAM_AT(rwcfg_mm_mode, 0x141);
TAV_PARAM_AT(global_host_cfg_addr_en, 0x142);
TAV_PARAM_AT(sdr104_phase_min_cnt, 0x143);
TAV_PARAM_AT(msiEnable, 0x147);
TAV_PARAM_AT(msiCount, 0x148);
TAV_PARAM_AT(mmc_sdr200_tx_phase, 0x149);
TAV_PARAM_AT(keep_dx_ignore_ioctl_en, 0x14A);
TAV_PARAM_AT(max_len_sg_entry, 0x14B);
TAV_PARAM_AT(ft2_fast_mode, 0x14F);
TAV_PARAM_AT(tdma_size, 0x150);
TAV_PARAM_AT(sd40_cache_write_en, 0x154);
TAV_PARAM_AT(sd40_cache_read_en, 0x155);
TAV_PARAM_AT(pcie_oobs_max_value, 0x156);
TAV_PARAM_AT(keep_cprm_without_rw_en, 0x157);
TAV_PARAM_AT(cprmRWTimeoutTestEnable, 0x158);
TAV_PARAM_AT(ack_every_tlp, 0x159);
TAV_PARAM_AT(phy0x82_val_patch, 0x15A);
TAV_PARAM_AT(thermal_sensor_en, 0x15C);
TAV_PARAM_AT(thermal_sensor_step1_time, 0x15D);
TAV_PARAM_AT(thermal_sensor_step2_time, 0x165);
TAV_PARAM_AT(thermal_sensor_step3_time, 0x16D);
TAV_PARAM_AT(thermal_sensor_recovery_time, 0x175);
TAV_PARAM_AT(sd_d3_cd_en, 0x17D);
TAV_PARAM_AT(phy0x1a_val, 0x17E);
TAV_PARAM_AT(polling_hold_en, 0x180);
TAV_PARAM_AT(polling_hold_interval, 0x181);
TAV_PARAM_AT(force_stop_after_rw_fail, 0x185);
TAV_PARAM_AT(dma_len_ext_en, 0x186);
TAV_PARAM_AT(max_transfer_len, 0x187);
TAV_PARAM_AT(sd40_special_seq_en, 0x18B);
TAV_PARAM_AT(polling_oobs_en, 0x18C);
TAV_PARAM_AT(save_oobs_autok_en, 0x18D);
TAV_PARAM_AT(mem_pwr_cut_en, 0x18E);
TAV_PARAM_AT(remote_wakeup_en, 0x18F);
TAV_PARAM_AT(thermal_direct_to_step3, 0x190);
TAV_PARAM_AT(remote_wakeup_win10_en, 0x191);
TAV_PARAM_AT(idle_max_cnt, 0x192);
TAV_PARAM_AT(sd40_hiber_pwr_off_delay, 0x196);
TAV_PARAM_AT(sdvcc_pd, 0x19A);
TAV_PARAM_AT(mediaRemovable, 0x19B);
TAV_PARAM_AT(sd40_reset_retry_en, 0x19C);
TAV_PARAM_AT(ge_cmd_insert_csq_en, 0x19D);
TAV_PARAM_AT(eios_patch_en, 0x19E);
TAV_PARAM_AT(supportPoFx, 0x19F);
TAV_PARAM_AT(f1StateInterval, 0x1A0);
TAV_PARAM_AT(f2StateInterval, 0x1A1);
TAV_PARAM_AT(f3StateInterval, 0x1A2);
TAV_PARAM_AT(QuickShutDownWithRTD3, 0x1A3);
TAV_PARAM_AT(adma3_enable, 0x1A4);
TAV_PARAM_AT(reg_0xfe6f, 0x1A5);
TAV_PARAM_AT(sd40_rc_emp_lv_sel, 0x1A6);
TAV_PARAM_AT(sd40_rd_emp_lv_sel, 0x1A7);
TAV_PARAM_AT(cq_seq_enable, 0x1A8);
TAV_PARAM_AT(cq_rand_enable, 0x1A9);
TAV_PARAM_AT(cq_cache_enable, 0x1AA);
TAV_PARAM_AT(cq_parallel_enable, 0x1AB);
TAV_PARAM_AT(cq_ban_card_enable, 0x1AC);
TAV_PARAM_AT(reg_0xfe1c, 0x1AD);
TAV_PARAM_AT(host_cfg_disable, 0x1AE);
TAV_PARAM_AT(ddr200_av12_ctl, 0x1AF);
TAV_PARAM_AT(dv3318_1v8_val, 0x1B0);
TAV_PARAM_AT(ddr200_tx_sft, 0x1B1);
TAV_PARAM_AT(ddr200_rx_sft, 0x1B2);
TAV_PARAM_AT(retry_time_reduce, 0x1B3);
TAV_PARAM_AT(fifo_rst_en, 0x1B4);
TAV_PARAM_AT(reg_0xfda8, 0x1B5);
TAV_PARAM_AT(reg_0xfda6, 0x1B6);
TAV_PARAM_AT(reg_0xfdbc, 0x1B7);
TAV_PARAM_AT(pre_nvme_bier_clr, 0x1B8);
#undef TAV_PARAM_AT
