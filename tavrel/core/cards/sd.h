// The SD/MMC card protocol: the card's SD block, the per-chip SD operation table and the
// protocol's entry points. The core calls the class operations, the chip modules fill the
// table and call the shared steps; everything else stays inside the sd_/mmc_ files.
//
// Results follow the core: 0 success, 1 a failed step (its location is in the failure
// ring), -1 a road that does not apply or a missing chip operation, 11 give up the current
// identification road at once, transport results (-5, -12, -60) unchanged.
#pragma once

#include <nt/kernel.h>

#include "sd40_state.h"

struct cr;
struct card;
struct srb;

// --- sd_type ---
// A mode test always includes SD_TYPE_MMC, so one bit can mean one thing for SD and another
// for MMC: SD mode m is present when (sd_type & (m | MMC)) == m, MMC mode m when it is
// m | MMC. A card runs UHS-II when (sd_type & (SD40 | MMC)) == SD40.
constexpr ULONG SD_TYPE_MMC = 0x0001;
constexpr ULONG SD_TYPE_SD40_LINK = 0x0002;
constexpr ULONG SD_TYPE_SD40 = 0x0020;
constexpr ULONG SD_TYPE_HS = 0x0100;        // MMC: high speed 26 MHz
constexpr ULONG SD_TYPE_SDR50 = 0x0200;     // MMC: high speed 52 MHz
constexpr ULONG SD_TYPE_DDR50 = 0x0400;     // MMC: 4-bit bus
constexpr ULONG SD_TYPE_SDR104 = 0x0800;    // MMC: 8-bit bus
constexpr ULONG SD_TYPE_DDR200 = 0x1000;    // MMC: sector addressing
constexpr ULONG SD_TYPE_MMC_DDR52 = 0x2000;
constexpr ULONG SD_TYPE_MMC_HS200 = 0x4000;
constexpr ULONG SD_TYPE_SD_EXPRESS = 0x8000;
constexpr ULONG SD_TYPE_MMC_HS26 = SD_TYPE_HS;
constexpr ULONG SD_TYPE_MMC_HS52 = SD_TYPE_SDR50;
constexpr ULONG SD_TYPE_MMC_4BIT = SD_TYPE_DDR50;
constexpr ULONG SD_TYPE_MMC_8BIT = SD_TYPE_SDR104;
constexpr ULONG SD_TYPE_MMC_SECTOR = SD_TYPE_DDR200;

// --- sd_err_flag ---
constexpr UCHAR SD_ERR_STOP = 0x01;      // the CMD12 that ends an open transfer failed
constexpr UCHAR SD_ERR_CLOCK = 0x02;     // clock switch or ring-buffer flush failed
constexpr UCHAR SD_ERR_NO_RSP = 0x04;    // no response to the last command
constexpr UCHAR SD_ERR_RSP = 0x08;       // bad response frame, or a failed CMD12
constexpr UCHAR SD_ERR_DAT0 = 0x10;      // DAT0 held low when it must be idle
constexpr UCHAR SD_ERR_NO_CARD = 0x20;
constexpr UCHAR SD_ERR_TIMEOUT = 0x40;   // never ready, time-out, or preparation failed
constexpr UCHAR SD_ERR_CRC = 0x80;

// --- capacity_type: bit 0 SD version 1.x (no valid CMD8 echo), 0x6 SDHC/SDXC, 0x8 SDUC ---
constexpr ULONG SD_CAP_V1 = 0x1;
constexpr ULONG SD_CAP_HC = 0x2;
constexpr ULONG SD_CAP_XC = 0x4;
constexpr ULONG SD_CAP_UC = 0x8;
constexpr ULONG SD_CAP_HCXC = SD_CAP_HC | SD_CAP_XC;
constexpr ULONG SD_CAP_BLOCK_ADDRESSED = SD_CAP_HC | SD_CAP_XC | SD_CAP_UC;

// --- card->fallback_flags: the card's fall-back marks, kept across resets ---
constexpr ULONG SD_FB_NO_UHS1 = 0x0001;
constexpr ULONG SD_FB_NO_UHS2 = 0x0002;
constexpr ULONG SD_FB_NO_SD = 0x0004;
constexpr ULONG SD_FB_NO_MMC = 0x0008;
constexpr ULONG SD_FB_OCP = 0x0010;
constexpr ULONG SD_FB_UHS2_ROAD = 0x0020;
constexpr ULONG SD_FB_MMC_1V8 = 0x0040;
constexpr ULONG SD_FB_UHS2_FD = 0x0080;
constexpr ULONG SD_FB_UHS2_ALT_PHY = 0x0100;
constexpr ULONG SD_FB_UHS2_FAILED = 0x0200;
constexpr ULONG SD_FB_UHS2_KEEP_CURRENT = 0x0400;
constexpr ULONG SD_FB_UHS2_RANGE_A = 0x0800; // UHS-II held to speed range A
constexpr ULONG SD_FB_UHS2_NO_RANGE_CD = 0x1000;
constexpr ULONG SD_FB_TX_STORED = 0x4000;
constexpr ULONG SD_FB_ALT_BANK = 0x8000;
constexpr ULONG SD_FB_NO_FUNC6 = 0x20000;

// --- sd_lock_status ---
constexpr UCHAR SD_LOCK_REINIT = 0x01;   // re-initialised after a lock change: no identification
constexpr UCHAR SD_LOCK_NO_DDR50 = 0x02;
constexpr UCHAR SD_LOCK_PWD_SET = 0x20;
constexpr UCHAR SD_LOCK_1BIT = 0x40;     // still on the 1-bit bus
constexpr UCHAR SD_LOCK_LOCKED = 0x80;

// seq_state: the open multi-block transfer.
constexpr ULONG SD_SEQ_NONE = 0;
constexpr ULONG SD_SEQ_LEGACY = 1; // a CMD18 or CMD25 left open, ended by CMD12
constexpr ULONG SD_SEQ_PRE_READ = 2;
constexpr ULONG SD_SEQ_PRE_WRITE = 3;

// Phase count of every chip: the chips set the highest phase index to 31.
constexpr UCHAR SD_TUNING_PHASE_MAX = 31;
constexpr UCHAR SD_PHASE_AFTER_RESET = 15;

// The SD block of a card record: zeroed and rebuilt by every card reset, so nothing in it
// survives a reset; what must survive is in the card record (fallback_flags).
struct sd_card {
    ULONG sd_type; // first: the core reads it
    UCHAR sd_err_flag;
    UCHAR ready_for_data;
    ULONG rca;     // argument form: address << 16
    ULONGLONG capacity;
    ULONG capacity_type;
    ULONG sd_task_status;
    UCHAR raw_csd[16]; // bytes 0-14 from the R2 response, byte 15 the CRC byte
    UCHAR raw_cid[16];
    UCHAR raw_scr[8];
    ULONG seq_state;
    ULONG last_dir; // 1 write, 2 read
    ULONGLONG last_lba;
    ULONG last_sec_cnt;
    ULONG sd40_seq_rd_sectors, sd40_seq_wr_sectors, seq_num, sd40_seq_sectors;
    ULONG sd_clock; // MHz with asic_code, a divider code on an FPGA board
    ULONG mmc_reset_only;
    UCHAR func_group1_mask;
    USHORT func_group2_mask;
    UCHAR func_group3_mask, func_group4_mask;
    UCHAR sd_current_limit;
    UCHAR sd_switch_fail;
    UCHAR sd_lock_status;
    UCHAR sd_lock_status2; // cleared together with sd_lock_status
    UCHAR tx_phase, rx_phase;
    UCHAR bus_width; // 0 1-bit, 1 4-bit, 2 8-bit
    UCHAR identified;
    ULONG retune_pending;
    ULONG support_1v8, switch_done, bus4;
    ULONG cq_support, cq_mode;
    UCHAR cq_depth, cache_support;
    UCHAR cache_on; // the card's volatile write cache is on
    UCHAR sd_cprm_sp;
    UCHAR sd_au_size, sd_uhs_au_size;
    USHORT sd_erase_size;
    UCHAR sd_erase_timeout, sd_erase_offset;
    ULONG erase_start, erase_end; // arguments of the last relayed CMD32 and CMD33
    // The SD command relay (scsi_sd_cprm.cpp).
    ULONG cprm_mode;      // pass-through mode on: the relay serves commands
    ULONG cprm_attention; // a relayed command failed and the card was reset: unit attention next
    UCHAR cprm_resp_type; // rsp_type of the last relayed command
    UCHAR cprm_resp[24];  // its response bytes, the start byte first
    PVOID cprm_owner;     // the caller whose 0xD0 turned the mode on: only it is served
    UCHAR cprm_force_erase; // a relayed CMD42 force-erased the card
    ULONG ge_func_addr, ge_func_no, ge_present;
    UCHAR tmode;          // UHS-II TMODE
    UCHAR sd40_dev_id;    // UHS-II device id
    USHORT n_fcu;         // UHS-II N_FCU
    UCHAR sd40_duplex;    // 0x40 two-lane half duplex
    UCHAR sd40_hibernate; // the card can hibernate in the dormant state (UHS-II capabilities)
    UCHAR sd40_dormant_mode; // SD40_AWAKE, or how ASPM put the card to sleep
    sd40_state sd40;      // the rest of the UHS-II state (sd40_state.h)
};

// sd40_dormant_mode (awake is 0, the state of a card record after its reset), and the
// requests of the `process_sd40_dormant_state` slot.
constexpr UCHAR SD40_AWAKE = 0;        // awake, or the entry failed
constexpr UCHAR SD40_DORMANT = 1;      // the card went into the dormant state
constexpr UCHAR SD40_HIBERNATE = 2;    // it went into the dormant state with hibernate
constexpr int SD40_DORMANT_LEAVE = 0;
constexpr int SD40_DORMANT_ENTER = 1;
constexpr UCHAR SD40_DORMANT_PAYLOAD_HIBERNATE = 0x80; // GO_DORMANT_STATE payload bit 7

// One SD/MMC command request, built on the caller's stack (zero it first).
constexpr ULONG SD_CMD_APP = 0x1;  // CMD55 with the card's RCA goes first
constexpr ULONG SD_CMD_DATA = 0x2; // the command has a data phase
constexpr ULONG SD_CMD_OOR_OK = 0x4; // relay: OUT_OF_RANGE after a stop is no failure
constexpr UCHAR SD_RSP_R1 = 0x01;  // also R6 and R7
constexpr UCHAR SD_RSP_R2 = 0x02;
constexpr UCHAR SD_RSP_NONE = 0x04;
constexpr UCHAR SD_RSP_R3 = 0x05;  // no CRC7 check
constexpr UCHAR SD_RSP_R1B = 0x09;
constexpr UCHAR SD_MODE_READ = 0x0C;   // read into the ping-pong buffer
constexpr UCHAR SD_MODE_WRITE = 0x0A;  // write from it
constexpr UCHAR SD_MODE_TUNING = 0x0F; // tuning-block read
constexpr UCHAR SD_MODE_WRITE_DATA = 0x01; // data only, no command

struct sd_command {
    ULONG cmd_idx; // index, | 0x40 for a data command
    ULONG arg;
    ULONG flags;
    ULONG retries;
    LONG trans_result;
    ULONG timeout_ms;
    UCHAR rsp[64];
    ULONG rsp_len;
    UCHAR rsp_type;
    ULONG byte_cnt;
    USHORT blk_cnt;
    UCHAR bus_width;
    UCHAR trans_mode;
    ULONG data_dir; // 1 data from the card
    PUCHAR buf;
    ULONG buf_len; // at most 512
};

// The per-chip SD operation table; every slot may be empty and then the default named in
// the protocol runs (or, for init_power and release, the protocol reports it).
struct sd_ops_prot {
    int (*send_cmd)(cr*, card*, sd_command*);
    int (*voltage_switch)(cr*, card*);
    int (*prepare_reset)(cr*, card*);
    int (*set_byte_count_per_blk)(cr*, ULONG count);
    int (*set_blk_count)(cr*, ULONG count);
    int (*set_init_para)(cr*, card*);
    int (*change_bank_voltage)(cr*, int type);
    int (*set_cfg1_mode)(cr*, UCHAR mode);
    int (*get_csd_crc)(cr*, UCHAR* crc);
    void (*clear_error)(cr*);
    int (*apply_switch_setting)(cr*);
    int (*check_crc16_err)(cr*);
    int (*set_ddr_cfg)(cr*, int value);
    int (*set_sample_push_timing)(cr*, card*);
    int (*init_power)(cr*);
    int (*select_drive)(cr*, int flag_1v8);
    int (*change_phase)(cr*, card*, UCHAR phase, int direction);
    int (*wait_data_idle)(cr*);
    int (*check_wp_switch)(cr*); // non-zero: the switch says write-protected
    int (*mmc_switch_timing_bus)(cr*, card*, int ddr_allowed);
    int (*toggle_clock)(cr*);
    int (*auto_tune_clock)(cr*, card*);
    int (*pull_ctrl_enable)(cr*);
    int (*pull_ctrl_disable)(cr*);
    int (*disable)(cr*, card*);
    int (*cleanup_work)(cr*, card*);
    int (*release)(cr*, card*);
    ULONG (*chip_hook)(cr*, card*);
    int (*rw)(cr*, card*, srb*);
    int (*reset_sd)(cr*, card*);
    int (*reset_mmc)(cr*, card*);
    int (*configure_speed_range)(card*);
    int (*init_sd40_hw)(cr*, card*);
    int (*init_sd40_hw_m)(cr*, card*);
    int (*uninit_sd40_hw)(cr*, card*);
    int (*process_sd40_dormant_state)(card*, int request, UCHAR payload);
    int (*set_power_control_mode)(card*, UCHAR mode);
    int (*stop_sequential)(card*, cr*);
    int (*patch_TOSHIBA)(cr*, card*);
    int (*take_dev_init_process)(card*);
    int (*set_n_fcu)(card*, USHORT n_fcu);
    UCHAR (*get_tmod)(card*, USHORT n_fcu);
    int (*configure_link)(card*);
    int (*prepare_rw_sequential)(card*, srb*);
    int (*prepare_read)(card*, srb*);
    int (*prepare_write)(card*, srb*);
    int (*prepare_pre_read)(card*, srb*);
    int (*prepare_pre_write)(card*, srb*);
    int (*prepare_normal_read)(card*, srb*);
    int (*prepare_normal_write)(card*, srb*);
    int (*switch_function_uhsii)(cr*, card*, UCHAR bus_width);
    int (*verify_if_conf)(card*, ULONG arg, UCHAR* rsp);
    int (*switch_function_legacy)(cr*, card*, UCHAR bus_width);
    // Announces a batch of command-queue tasks with the chip's own hardware (kc32, kc53).
    int (*card_queuing_transaction_multi)(const LONG* dirs, card*, const UCHAR* ids, const ULONGLONG* lbas,
                                          const USHORT* counts, UCHAR count);
};

// --- SD command queueing (sd_queue.cpp) ---
constexpr ULONG SD_CQ_MAX_TASKS = 32;
constexpr LONG SD_CQ_DIR_READ = 2;
constexpr LONG SD_CQ_DIR_WRITE = 1;
// A batch of tasks to announce: parallel arrays, `count` entries.
struct cq_task_batch {
    LONG dir[SD_CQ_MAX_TASKS];
    UCHAR task_id[SD_CQ_MAX_TASKS];
    ULONGLONG lba[SD_CQ_MAX_TASKS];
    USHORT sec[SD_CQ_MAX_TASKS];
    UCHAR count;
};
// Announces the batch (CMD44/CMD45): 0, 1, or a command's result.
int sd_card_queuing_transaction_multi(const LONG* dirs, card* card, const UCHAR* ids, const ULONGLONG* lbas,
                                      const USHORT* counts, UCHAR count);
// Waits for at least one ready task: 0 with the ready bits in sd_task_status, else 1.
// `last_status` is the task-status word the caller last worked through (the parallel
// hardware ORs ready bits, so only new ones count).
int sd_card_check_task_status(card* card, ULONG last_status);
// The parallel hardware's ready bits not in `last_status`: 0 with them in sd_task_status,
// 5 when none.
int sd_card_check_task_status_parallel(cr* cr, card* card, ULONG last_status);
// Executes ready task `id` with the srb's data: 0 or 1.
int sd_card_execute_task(srb* srb, card* card, UCHAR id);
// Command queueing on (mode 0 random, 1 sequential) or off, SD or MMC: 0 or 1.
// kc32 and kc53 poll the queue's task status with a CMD13 of their own, addressed by the
// RCA in 0xFEC9/0xFECA: an SD or eMMC card identified with queueing allowed gives it its RCA.
void sd_set_task_status_rca(cr* cr, const sd_card* sd);
int sd_card_enable_cmd_queue(cr* cr, card* card, int mode);
int sd_card_disable_cmd_queue(cr* cr, card* card, int after_error);
// Recovery after a failed queued transfer: 0 the card is usable, 1 not.
int sd_process_cq_rw_fail(card* card);

// --- the "sd" card class (sd_card_class.cpp) ---
int sd_card_reset(card* card);
int sd_card_disable(card* card);
int sd_card_rw(srb* srb, card* card);
int sd_card_cleanup(card* card);
int sd_card_release(card* card);
ULONG sd_card_chip_hook(card* card, ULONG class_bit);

// --- the SD command relay behind the vendor opcodes 0xD0-0xD4 and 0xD6 (scsi_sd_cprm.cpp) ---
// The core's handler result: 0 good, 1 check condition (sense set), 3 failure.
int sd_cprm_cmnd(cr* cr, srb* srb);
// The caller's handle is closing: a pass-through mode it turned on ends with it, so no
// later caller finds the relay on. True when `owner` held the mode.
bool sd_cprm_owner_gone(cr* cr, PVOID owner);

// --- CSD access of the vendor application commands 0x40, 0x41, 0x70, 0x71
// (sd_csd_access.cpp); same results ---
int scsi_rw_csd(cr* cr, srb* srb);
int sd_scsi_rw_csd(cr* cr, card* card, srb* srb);
// The CRC byte of the CSD just read: the chip's slot, else SD_CMD5. 0 or the failure.
int sd_get_csd_crc(cr* cr, PUCHAR out);

// --- the SD extension commands behind SECURITY PROTOCOL IN/OUT (0xA2, 0xB5) and the
// vendor opcodes 0xEC and 0xED (scsi_sd_ge.cpp); same results ---
int sd_ge_cmnd(cr* cr, srb* srb);

// --- slot power and release (sd_power.cpp) ---
int sd_init_power(cr* cr);
int sd_release(cr* cr, card* card);
int sd_pull_ctl_enable(cr* cr);
int sd_pull_ctl_disable(cr* cr);
// Switches the SD card off after an over-current; 0 or 1.
int sd_power_off_card3v3(cr* cr);

// --- the transport's question about a DMA wait that ran out (sd_transfer_progress.cpp) ---
// 0 while the ring-buffer pointers of the direction (1 to the card, 2 from it) still
// move, 1 when they stand still.
int sd_timeout_check_transport(cr* cr, int direction);

// --- shared steps the chip modules call ---
sd_card* sd_block(card* card);
cr* sd_cr(card* card);
int sd_check_card_ready(card* card);
int sd_send_cmd(cr* cr, card* card, sd_command* request);
int sd_stop_transmission(card* card);
int sd_cmd13(card* card);
int sd_switch_clock(cr* cr, card* card);
int sd_stop_seq_rw(card* card);
// CMD12 for the open transfer, then the ring-buffer flush: 0, CMD12's failure (the card
// marked for a retry, the transfer still open) or the flush's.
int sd_end_open_transfer(card* card);
void sd_stop_seq_rw_cleanup(cr* cr, card* card);
int sd_comm_rw(cr* cr, card* card, srb* srb);
int sd_reset_card(cr* cr, card* card);
int mmc_flush_cache(cr* cr, card* card);
// The SD card's cache flush (0, 1, or -12 without memory) and power-off notification
// (0, or 1 when the card does not support it or a step failed) (sd_extr.cpp).
int sd_flush_cache(cr* cr, card* card);
int sd_card_notify_power_off(cr* cr, card* card);
int sd_comm_change_bank_voltage(cr* cr, int type);
void sd_comm_clear_error(cr* cr);
int sd_comm_change_phase(cr* cr, card* card, UCHAR phase, int direction);
// The phase move of an FPGA board (asic_code 0): the phase detector moves the phase and
// its status must report it there; `settle_us` is the wait after the move. 0, or 1 after
// the clock manager of that direction was reset.
int sd_fpga_change_phase(cr* cr, card* card, UCHAR phase, int direction, ULONG settle_us);
