// Steps that the SD/MMC protocol files call of each other. Every function takes the chip
// context where it touches the chip; the card's reader is sd_cr(card).
#pragma once

#include "sd.h"

struct srb;

// SD engine registers.
constexpr USHORT SD_REG_CFG1 = 0xFDA0;
constexpr USHORT SD_REG_CFG2 = 0xFDA1;
constexpr USHORT SD_REG_CFG3 = 0xFDA2;
constexpr USHORT SD_REG_STAT1 = 0xFDA3;
constexpr USHORT SD_REG_STAT2 = 0xFDA4;
constexpr USHORT SD_REG_BUS_STAT = 0xFDA5;
constexpr USHORT SD_REG_CMD0 = 0xFDA9;
constexpr USHORT SD_REG_CMD5 = 0xFDAE;
constexpr USHORT SD_REG_BYTE_CNT_L = 0xFDAF;
constexpr USHORT SD_REG_BYTE_CNT_H = 0xFDB0;
constexpr USHORT SD_REG_BLOCK_CNT_L = 0xFDB1;
constexpr USHORT SD_REG_BLOCK_CNT_H = 0xFDB2;
constexpr USHORT SD_REG_TRANSFER = 0xFDB3;
constexpr USHORT SD_REG_DATA_STATE = 0xFDB6;
constexpr USHORT SD_REG_ENGINE_CTL = 0xFD54;
constexpr USHORT SD_REG_CLK_CTL = 0xFC02;
constexpr USHORT SD_REG_VPCLK0_CTL = 0xFC2A;
constexpr USHORT SD_REG_VPCLK1_CTL = 0xFC2B;
constexpr USHORT SD_REG_PP_BUF = 0xFA00;
constexpr USHORT SD_REG_DATA_SOURCE = 0xFD5B;

constexpr ULONG SD_CMD_TIMEOUT_MS = 250;
constexpr ULONG SD_BUSY_TIMEOUT_MS = 3000;
constexpr ULONG SD_RETRIES = 3;
constexpr ULONG SD_ROAD_GIVE_UP = 11;

// --- chip access with the core defaults (sd_chip.cpp) ---
int sd_rd_reg(cr* cr, USHORT addr, UCHAR* value);
int sd_wr_reg(cr* cr, USHORT addr, UCHAR mask, UCHAR value);
// A field of a register written with the register's other bits as they read now.
int sd_wr_reg_field(cr* cr, USHORT addr, UCHAR mask, UCHAR value);
int sd_card_present(cr* cr); // 1 when the SD slot holds a card
void sd_clear_error(cr* cr);
int sd_change_phase(cr* cr, card* card, UCHAR phase, int direction);
int sd_change_bank_voltage(cr* cr, int type);
int sd_set_init_para(cr* cr, card* card);
int sd_set_sample_push_timing(cr* cr, card* card);
int sd_wait_data_idle(cr* cr);
int sd_check_wp_switch(cr* cr);
ULONG sd_capability(cr* cr);
bool sd_chip_is(cr* cr, USHORT device_id);

// --- commands (sd_command.cpp, sd_command_builders.cpp) ---
int sd_send_legacy_ccmd(cr* cr, card* card, sd_command* request);
int sd_send_legacy_dcmd(cr* cr, card* card, sd_command* request);
// The legacy sender with its own response check (0 or 1), also used for the CMD55 that
// goes first; a response CRC7 error is repeated up to the request's retries.
typedef int (*sd_response_check)(cr*, card*, sd_command*);
int sd_send_legacy_ccmd_checked(cr* cr, card* card, sd_command* request, sd_response_check check);
int sd_go_idle(card* card);
int sd_all_send_cid(card* card, UCHAR* cid);
int sd_send_relative_addr(card* card, ULONG arg, UCHAR* rsp);
// CMD3 up to three times until the card publishes a usable address (not 0; on UHS-II its
// node id) into `rca`: 0, 1 when a CMD3 failed, -1 when every address was refused.
int sd_asign_relative_addr(card* card);
int sd_mmc_switch(card* card, ULONG arg, UCHAR* rsp);
int sd_send_if_cond(card* card, ULONG arg, UCHAR* rsp);
int sd_cmd13_rsp(card* card, UCHAR* rsp);
// CMD44 or CMD45 of a task announced one command at a time (R1, 3 tries), and the
// time-out of that and of an ADMA3 chain of them.
constexpr ULONG SD_QUEUE_CMD_TIMEOUT_MS = 3000;
int sd_queue_task_cmd(card* card, ULONG index, ULONG arg);
// After a failed queued transfer: the SD registers to the trace, the error cleared; the
// SD_STAT1 read before the clear (bits 7:5 CRC errors).
UCHAR sd_queue_error_status(cr* cr);
// CURRENT_STATE in an R1 answer of sd_cmd13_rsp: rsp[3] bits 4:1.
constexpr ULONG SD_R1_STATE_BYTE = 3;
constexpr UCHAR SD_R1_STATE_MASK = 0x1E;
constexpr UCHAR SD_R1_STATE_DATA = 5 << 1;
constexpr UCHAR SD_R1_STATE_RCV = 6 << 1;
int sd_set_blocklen(card* card, ULONG length, UCHAR* rsp);
int sd_write_multi_cmd(card* card, ULONG arg);
int sd_speed_class_cmd(card* card, ULONG arg); // CMD20 SPEED_CLASS_CONTROL
int sd_address_extension(card* card, ULONGLONG sector);
int sd_select_card(cr* cr, card* card, int select);
int sd_read_data(card* card, ULONG cmd_idx, ULONG arg, ULONG flags, ULONG bytes, UCHAR width, UCHAR mode,
                 PUCHAR buf, ULONG timeout_ms);
int sd_set_cfg1_mode(cr* cr, UCHAR mode);
int sd_toggle_clock(cr* cr);
int sd_update_lock_status(cr* cr, card* card);
int sd_wait_state_data_ready(cr* cr, card* card, UCHAR state, UCHAR ready, ULONG count);
int sd_wait_data_buf_ready(cr* cr, card* card);

// --- register and response checks (sd_checks.cpp) ---
int sd_check_legacy_responce(cr* cr, card* card, sd_command* request);
int sd_check_data0_status(cr* cr, card* card);
// ACMD13 SD_STATUS into `status` (64 bytes); 0 or 1.
int sd_read_sd_status(cr* cr, card* card, UCHAR* status);
int sd_check_csd(cr* cr, card* card, int check_wp);
int sd_check_wp_state(cr* cr, card* card);
int sd_check_cprm_state(cr* cr, card* card);
void sd_choose_proper_clock(cr* cr, card* card);
int sd_cmd_support(card* card, ULONG command);
ULONG get_erase_timeot_value(card* card);
int get_ppbuf_4_legacy_dcmd(card* card, sd_command* request);

// --- switch function (sd_switch.cpp) and voltage (sd_voltage.cpp) ---
int sd_check_switch_mode(cr* cr, card* card, UCHAR mode, int group, int function, UCHAR width);
int sd_comm_check_switch(cr* cr, card* card, int group, int function, UCHAR width, int* switched);
int sd_comm_switch_function_legacy(cr* cr, card* card, UCHAR width);
int sd_comm_check_spec(cr* cr, card* card);
int sd_apply_switch_setting(cr* cr);
// Marks the group-1 access mode the card switched to in sd_type, with its default phases.
void sd_take_access_mode(cr* cr, card* card, int function);
// True while thermal throttling bars SDR104.
bool sd_sdr104_barred(cr* cr);
// The DDR configuration (0xFDA8 bits 2:1), through the chip's slot when it has one.
int sd_set_ddr_cfg(cr* cr, int value);
int sd_do_switch_action(card* card);
int sd_comm_voltage_switch(cr* cr, card* card);
int sd_set_legacy_timing(card* card);
int sd_set_uhs_timing(card* card);

// --- tuning (sd_tuning.cpp, sd_phase_scan.cpp) ---
typedef int (*sd_tuning_probe)(cr*, card*, UCHAR phase);
int do_tuning(cr* cr, card* card, sd_tuning_probe probe, ULONG* map, int receive);
int sd_tuning_rx(cr* cr, card* card);
int sd_tuning_tx(cr* cr, card* card);
int sd_sdr_tuning(cr* cr, card* card);
int sd_ddr_tuning(cr* cr, card* card);
int sd_do_tuning_action(card* card);
int sd_read_lba0(cr* cr, card* card);
int sd_get_final_phase(card* card, ULONG map, int direction);

// --- identification (sd_reset.cpp, sd_identify.cpp) ---
int sd_reset_sd(cr* cr, card* card);
int sd_reset_mmc(cr* cr, card* card);
int sd_reset_mmc_only(cr* cr, card* card);
int sd_reset_legacy_card(cr* cr, card* card);
// The host side of an identified card: bus mode, block size, capacity, clock. 0 or 1.
int sd_take_identified_card(cr* cr, card* card);
int sd_get_raw_scr(cr* cr, card* card, UCHAR width);
int sd_verify_if_conf(cr* cr, card* card);
int sd_verify_op_conf(cr* cr, card* card);

// --- extension registers (sd_extr.cpp) ---
// Single-page argument of CMD48/CMD49: memory or I/O function, function number, mask
// write, byte address, length (1..512) or, for a mask write, the mask.
ULONG sd_extr_arg_init_single(ULONG mio, ULONG fno, ULONG mw, ULONG addr, ULONG len);
int sd_read_extr_single(cr* cr, card* card, ULONG arg, PUCHAR out);
int sd_write_extr_single(cr* cr, card* card, ULONG arg, const UCHAR* data);
// Multi-block argument of CMD58/CMD59: the same fields, the unit (0: 512 bytes, 1: 32 KiB)
// in bit 26 and the unit count (1..512) in bits 8:0.
ULONG sd_extr_arg_init_multi(ULONG mio, ULONG fno, ULONG unit, ULONG addr, ULONG units);
// CMD58 (read) or CMD59 (write) with its data phase by DMA on the legacy engine, through
// `bounce` (a DMA bounce buffer of the argument's length). 0, or non-zero on failure.
int sd_legacy_rw_extr_multi(cr* cr, card* card, ULONG arg, PVOID bounce, bool write);

// --- data phases of relayed multi-block commands (sd_dma_blocks.cpp) ---
// The data bus width code of relayed transfers: the card's width, one line while it is
// still on the bus it was found locked on.
UCHAR sd_relay_width_code(const sd_card* sd);
// A read's command, which the engine sends with its data, and its SD_CFG2 response type.
struct sd_dma_read {
    ULONG index;
    ULONG arg;
    UCHAR cfg2;
};
// The data phase of `length` bytes (whole 512-byte blocks) through the DMA bounce buffer:
// a read sends `read`'s command first; a write's command has gone before. 0, or the
// transport's failure.
int sd_dma_blocks(cr* cr, card* card, PVOID bounce, ULONG length, bool write, const sd_dma_read* read,
                  ULONG timeout_ms);

// --- command queueing (sd_queue.cpp) ---
ULONG sd_cq_cmd44_arg(card* card, LONG dir, UCHAR id, ULONGLONG lba, USHORT count);
void sd_cq_trace_task(UCHAR id, LONG dir, ULONGLONG lba, USHORT count);

// --- performance enhancement (sd_perf.cpp) ---
// ACMD13: the card's application performance class, queue depth and cache; 0 or 1.
int sd_init_get_performance_enhance_fun(cr* cr, card* card);
int sd_enable_cache(cr* cr, card* card); // 0 always: a cache that fails stays off
// The general-information page (the vendor security function); 0, 1 or -12.
int sd_init_extr_param(cr* cr, card* card);
int sd_enable_cmd_queue(cr* cr, card* card, int mode);
int sd_disable_cmd_queue(cr* cr, card* card, int after_error);
int mmc_enable_cmd_queue(cr* cr, card* card, int mode);
int mmc_disable_cmd_queue(cr* cr, card* card, int after_error);

// --- MMC (mmc_init.cpp, mmc_bus.cpp, mmc_cache.cpp) ---
int sd_comm_reset_mmc(cr* cr, card* card);
int mmc_sdr_tuning(cr* cr, card* card);
int mmc_ddr_tuning(cr* cr, card* card);
int mmc_ddr_tuning_rx_cmd(cr* cr, card* card, UCHAR phase);
int mmc_get_ext_csd(card* card, PUCHAR buffer, ULONG length);
int mmc_check_ext_csd(card* card);
int mmc_test_switch_bus(cr* cr, card* card, UCHAR width_code);
int sd_comm_mmc_switch_timing_bus(cr* cr, card* card, int ddr_allowed);
int mmc_select_sdr200(card* card);
int mmc_enable_cache(card* card);

// --- read/write (sd_rw.cpp, sd_rw_prepare.cpp, sd_rw_stop.cpp) ---
int sd_check_seq(card* card, srb* srb);
int sd_prepare_legacy_rw(card* card, srb* srb);
int sd_comm_prepare_read(card* card, srb* srb);
int sd_comm_prepare_write(card* card, srb* srb);
int sd_comm_prepare_rw_sequential(card* card, srb* srb);
int sd_comm_stop_sequential(card* card);
int sd_comm_cleanup_work(cr* cr, card* card);
int sd_comm_prepare_reset(cr* cr, card* card);
// The chips' variants of the preparation differ only in these points.
struct sd_reset_form {
    ULONG asic_clock;       // initial clock of a production chip (an FPGA board takes 2)
    UCHAR cfg1;             // SD_CFG1 for the identification
    bool trace_init_mode;   // trace CLK_DIV and SD_CFG1 once they are set
    bool clear_seq_preread; // clear the sequential pre-read (0xFD70 bit 0) before the selection
};
int sd_prepare_reset_as(cr* cr, card* card, const sd_reset_form& form);
int sd_comm_set_init_para(cr* cr, card* card);
int sd_comm_select_drive(cr* cr, int flag_1v8);
int sd_comm_set_blk_count(cr* cr, ULONG count);
int sd_comm_set_byte_count_per_blk(cr* cr, ULONG count);
int sd_comm_wait_data_idle(cr* cr);

// --- recovery (sd_recovery.cpp, sd_transfer_error.cpp) ---
void sd_print_register(cr* cr);
void sd_adma3_wait_and_stop(cr* cr);
int sd_process_cmd_error_4_legacy(cr* cr, card* card, sd_command* request);
void sd_process_transfer_error(card* card, int code);
void sd_process_transfer_error_legacy(cr* cr, card* card, int code);
void sd_process_rw_fail(card* card);
int sd_flush_before_power_cycle(cr* cr, card* card);
