// The Memory Stick record: the Memory Stick engine's state, one per reader,
// owned by fdo_pdx from AddDevice to removal, and the TPC request every
// Memory Stick card exchange is built from.
#pragma once

#include <nt/kernel.h>

#include "../frame/ext_settings.h"

struct fdo_pdx;

constexpr ULONG MS_FLAG_DMA_ALLOWED = 0x01; // read and write data may move by DMA

// What initialisation learnt about the card (cleared at every attempt).
struct ms_card_info {
    ULONG flags0;         // MS_CARD_*
    UCHAR bBlockSize;     // legacy: pages of 512 bytes per block
    UCHAR bBootBlockAdr0; // legacy: physical block of the boot block, 0xFF none
    UCHAR bMsType;        // MS_TYPE_*
    UCHAR bBootAreaProtectFlag;
    USHORT wTotalBlockNum;
    PUSHORT trans_table;  // legacy translation table (pool)
    UCHAR if_mode;        // MS_IF_PARALLEL once a parallel bus is set
    ULONG total_lba;      // capacity in 512-byte sectors
    UCHAR bMsProInit8BitErr; // survives the clearing between attempts
};
constexpr ULONG MS_CARD_WRITE_PROTECTED = 0x02;
constexpr ULONG MS_CARD_NO_SPARE = 0x04;
constexpr UCHAR MS_TYPE_READ_ONLY = 0x01;
constexpr UCHAR MS_TYPE_PRO = 0x02;
constexpr UCHAR MS_TYPE_HG = 0x04; // 8-bit capable
constexpr UCHAR MS_TYPE_XC = 0x08;
constexpr UCHAR MS_TYPE_PRO_FAMILY = MS_TYPE_PRO | MS_TYPE_XC;
constexpr UCHAR MS_IF_PARALLEL = 0x40;

// Card types published in media_card.
constexpr UCHAR MS_CARD_TYPE_LEGACY = 0x02;
constexpr UCHAR MS_CARD_TYPE_PRO = 0x12;

// Decoded INT state (int_resp).
constexpr UCHAR MS_INT_CED = 0x01, MS_INT_ERR = 0x02, MS_INT_BREQ = 0x04, MS_INT_CMDNK = 0x08;

// Errors of a TPC besides the engine's error bits.
constexpr ULONG MS_ERR_NOT_STARTED = 1; // no card, or the reader is gone
constexpr ULONG MS_ERR_ABORTED = 0x10000; // removal or time-out: the engine was reset

// One TPC, built on the caller's stack.
struct ms_tpc_req {
    USHORT blocks;  // 0: one transfer of `length`
    PVOID buffer;   // system buffer (buf_type 0) or MDL (buf_type 1)
    ULONG length;   // bytes per block
    ULONG buf_type; // 0 programmed I/O, 1 DMA
    UCHAR tpc;
    UCHAR int_flag; // the card reports INT after the TPC
    ULONG error;
    ULONG done;     // programmed I/O: bytes moved
};
constexpr ULONG MS_BUF_PIO = 0;
constexpr ULONG MS_BUS_IS_MDL = 1;

// The wait of the thread whose TPC is in flight.
struct ms_wait {
    KEVENT event;
    ms_tpc_req* tpc;
};

// Formatter states.
enum : UCHAR {
    FORMAT_START = 1,
    FORMAT_IN_PROGRESS1 = 2,
    FORMAT_IN_PROGRESS2 = 3,
    FORMAT_IN_PROGRESS3 = 4,
    FORMAT_REINITIALIZE = 5,
    FORMAT_COMPLETE = 6,
    FORMAT_FAILED = 0x81,
};
constexpr UCHAR MS_FORMAT_QUICK = 0x01, MS_FORMAT_FULL = 0x10;

constexpr ULONG MS_PAGE = 512;
constexpr ULONG MS_SYS_INFO_SIZE = 96;

struct ms {
    fdo_pdx* pdx;
    PUCHAR ioaddr; // copy of the register window, set at start
    ULONG flags;   // MS_FLAG_*
    KDPC card_dpc;
    KDPC done_dpc;
    KDPC dma_dpc;
    KTIMER timeout_timer;
    KDPC timeout_dpc;
    ms_wait* srq;    // the TPC in flight, null when the engine is idle
    ms_tpc_req* tpc;
    ms_card_info mcard;
    ULONG over_current;
    UCHAR boot_page[MS_PAGE];
    UCHAR disabled_blocks[MS_PAGE]; // legacy: page 1 of the boot block, big-endian block numbers
    USHORT boot_second;             // legacy: the second boot block, 0xFFFF none
    UCHAR mode_sense_buf[MS_PAGE];
    UCHAR card_inserted;
    UCHAR suspend_card_inserted;
    UCHAR led_state;
    UCHAR read_flags;
    UCHAR resp[16];
    UCHAR int_resp;
    UCHAR card_type; // MS_CARD_TYPE_*
    UCHAR bMGfmtFlag;
    UCHAR bFormatterState;
    UCHAR bProgressIndicator;
    UCHAR format_type;
    UCHAR xMsFormatReinitial;
    USHORT wMsFtmCurBlkAdr;
    USHORT wMsFtmCurLogAdr;
    UCHAR mg_auth_rsp[16];
    UCHAR sys_info[MS_SYS_INFO_SIZE];
    ULONG scsi_io_err_cnt;
    UCHAR ms_is_in_init_card;
    ms_settings ext;
};

// Creates the Memory Stick record of the function device and reads its settings.
NTSTATUS Ms__AddDevice(PDEVICE_OBJECT Fdo);
// Frees the Memory Stick record; the pointer in fdo_pdx is cleared.
void ms_free_record(fdo_pdx* pdx);
// Initialises the record's DPCs and timer (at creation).
void ms_init_record(ms* ms);
// Start: engine reset and interrupts. Stop: timer off, card off, interrupts off.
ULONG Ms__Pnp_StartDevice(fdo_pdx* pdx);
ULONG Ms__Pnp_StopDevice(fdo_pdx* pdx);

// ---- the TPC engine (ms_engine.cpp) ----
// Runs one TPC to its end (PASSIVE_LEVEL): its error, 0 for success.
ULONG mshc_wait_for_tpc(ms* ms, ms_tpc_req* tpc);
// The Memory Stick interrupt service routine; TRUE when the interrupt was its.
BOOLEAN ms_irq(fdo_pdx* pdx);

// ---- TPC primitives (ms_tpc.cpp): 0 or the failure ----
ULONG ms_tpc_read(ms* ms, ULONG len, UCHAR code);
ULONG ms_tpc_read_reg(ms* ms, ULONG len);
ULONG ms_tpc_get_int(ms* ms);
ULONG ms_tpc_write(ms* ms, const UCHAR* data, ULONG len, UCHAR code);
ULONG ms_tpc_set_rw_reg_adrs(ms* ms, UCHAR read_addr, UCHAR read_size, UCHAR write_addr, UCHAR write_size);
ULONG ms_tpc_write_reg(ms* ms, const UCHAR* data, ULONG len);
ULONG ms_tpc_set_cmd(ms* ms, UCHAR cmd, BOOLEAN data_follows);
ULONG msi_pro_set_cmd_parameter(ms* ms, const UCHAR params[7]);
// A page TPC: `blocks` pages of 512 bytes (0: one), by programmed I/O or DMA.
ULONG ms_tpc_read_page_data(ms* ms, USHORT blocks, PVOID buffer, ULONG buf_type, UCHAR int_flag);
ULONG ms_tpc_write_page_data(ms* ms, USHORT blocks, PVOID buffer, ULONG buf_type);
ULONG msi_pro_rw_short_data_tpc(ms* ms, BOOLEAN read, PUCHAR buffer, ULONG len);
ULONG msi_read_reg(ms* ms, UCHAR address, UCHAR size);
ULONG msi_set_if_mode(ms* ms, UCHAR mode);

// ---- slot, clock and media state (ms_bus_ctrl.cpp) ----
void ms_power_on(ms* ms);
void ms_power_off(ms* ms);
void ms_set_clock(ms* ms, ULONG mhz);
void ms_card_active_ctrl(ms* ms, UCHAR on);
void ms_init_int(ms* ms);
ULONG ms_reset(ms* ms);
void ms_update_media_card(ms* ms);
// A card that failed its initialisation: no medium, slot power off.
void ms_card_is_error(ms* ms);

// ---- card initialisation (ms_init.cpp) ----
ULONG ms_init_card(ms* ms);
// The initialisation of a newly inserted card, in the card-init thread under the card mutex.
void ms_tasklet_card_init_wi(fdo_pdx* pdx);

// ---- legacy cards (ms_legacy_*.cpp) ----
// Legacy initialisation: reset, boot block, disabled blocks, boot-area
// protection, translation table and the spare-block check. 0 or 1.
ULONG ms_init_ms_card(ms* ms);
// Frees the translation table (before another initialisation attempt).
void msi_free_trans_table(ms* ms);
// The legacy read or write of the request in execution: 0 or 1.
ULONG ms_scsi_read(fdo_pdx* pdx);
ULONG ms_scsi_write(fdo_pdx* pdx);

// ---- PRO read, write and attributes (ms_pro.cpp) ----
ULONG msi_pro_get_sys_info(ms* ms);
ULONG msi_pro_stop(ms* ms);
ULONG msi_pro_set_rw_short_data_len(ms* ms, UCHAR value);
// The card read or write of the request in execution (SCSI thread): 0 or 1.
ULONG ms_scsi_rw(fdo_pdx* pdx, UCHAR write);

// ---- formatter and mode page (ms_format.cpp) ----
ULONG msi_mode_sense_format(ms* ms);
// One step of the running format (quick or full by bMGfmtFlag): 0 or 1.
ULONG msi_process_specific_format(ms* ms);
// Ends the running format as failed (traced and recorded): 1.
ULONG msi_format_failed(ms* ms, PCSTR what);
// A format holds the card (other commands are refused): started and not
// failed; a completed one until REQUEST SENSE has reported it.
bool ms_format_running(const ms* ms);
// A card initialisation, or the stick leaving the disk, ends a format still
// running on whatever card was in the slot: it is reported failed, and a new
// card is never stepped on. `why` is traced.
void ms_format_interrupted(ms* ms, PCSTR why);
// One step of a legacy card's quick or full format (ms_legacy_format.cpp): 0 or 1.
ULONG msi_process_specific_quick_format(ms* ms);
ULONG msi_process_specific_full_format(ms* ms);
// The PRO format's progress poll, in the card-init thread.
void msi_pro_check_format_action(ms* ms);

// ---- MagicGate relay (ms_magicgate.cpp): 0 or an error word ----
LONG msi_mg_relay(ms* ms, BOOLEAN send, UCHAR key_format, PUCHAR data, ULONG len, ULONG entry);
