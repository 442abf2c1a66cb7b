// Inside the Memory Stick protocol: the chip's Memory Stick engine registers, TPC codes,
// the steps the ms_ files share and the slot calls with their defaults.
#pragma once

#include "ms.h"

struct srb;

// Chip registers of the Memory Stick engine.
constexpr USHORT MS_REG_CFG = 0xFD40;       // bus width and timing; bit 2 2K-sector mode
constexpr USHORT MS_REG_TPC = 0xFD41;
constexpr USHORT REG_MS_TRANS_CFG = 0xFD42; // transfer configuration / result bits
constexpr USHORT MS_REG_TRANSFER = 0xFD43;  // mode | start; bit 6 end, bit 5 error
constexpr USHORT MS_REG_BYTE_CNT = 0xFD45;
constexpr USHORT MS_REG_SECTOR_LO = 0xFD46;
constexpr USHORT MS_REG_SECTOR_HI = 0xFD47;
constexpr USHORT MS_REG_STOP = 0xFD54;
constexpr USHORT MS_REG_PAGE_BUFFER = 0xFA00;
constexpr USHORT MS_REG_FPGA_PULL = 0xFC1D;
constexpr USHORT MS_REG_PULL_A = 0xFD64;
constexpr USHORT MS_REG_PULL_B = 0xFD65;

constexpr UCHAR MS_CFG_2K = 0x04;
constexpr UCHAR MS_CFG_PROGRESS = 0x02; // set around a format-progress read
constexpr UCHAR MS_TRANSFER_START = 0x80, MS_TRANSFER_END = 0x40, MS_TRANSFER_ERROR = 0x20;
constexpr UCHAR MS_OE = 0x08;

// Transfer configuration written to REG_MS_TRANS_CFG, and its result bits.
constexpr UCHAR MS_WAIT_INT = 0x80;
constexpr UCHAR MS_NO_WAIT = 0x00;
constexpr UCHAR MS_RES_CRC = 0x20, MS_RES_TIMEOUT = 0x10, MS_RES_CMDNK = 0x08, MS_RES_BREQ = 0x04,
                MS_RES_ERR = 0x02, MS_RES_CED = 0x01;

// Transfer modes of MS_REG_TRANSFER.
constexpr UCHAR MS_MODE_READ_BYTES = 0x00, MS_MODE_READ_PAGE = 0x01, MS_MODE_WRITE_BYTES = 0x04,
                MS_MODE_WRITE_PAGE = 0x05, MS_MODE_READ_MULTI = 0x08,
                MS_MODE_WRITE_MULTI = 0x0C;

// TPC codes.
constexpr UCHAR MS_TPC_READ_LONG_DATA = 0x02, MS_TPC_READ_SHORT_DATA = 0x03, MS_TPC_READ_REG = 0x04,
                MS_TPC_READ_2K = 0x05, MS_TPC_GET_INT = 0x07, MS_TPC_SET_RW_REG_ADRS = 0x08,
                MS_TPC_EX_SET_CMD = 0x09, MS_TPC_WRITE_2K = 0x0A, MS_TPC_WRITE_REG = 0x0B,
                MS_TPC_WRITE_SHORT_DATA = 0x0C, MS_TPC_WRITE_LONG_DATA = 0x0D, MS_TPC_SET_CMD = 0x0E;

// The card's INT register as GET_INT reads it.
constexpr UCHAR MS_INT_CED = 0x80, MS_INT_ERR = 0x40, MS_INT_BREQ = 0x20, MS_INT_CMDNK = 0x01;

// Card registers.
constexpr UCHAR MS_STATUS1_UNCORRECTABLE = 0x15; // data, extra data or flag
constexpr UCHAR MS_CARD_STATUS0 = 0x02, MS_CARD_SYS_PARAM = 0x10, MS_CARD_DATA_COUNT = 0x11,
                MS_CARD_TPC_PARAM = 0x17;

// Commands.
constexpr UCHAR MS_CMD_FORMAT = 0x10, MS_CMD_POWER_CLASS = 0x16, MS_CMD_READ = 0x20, MS_CMD_WRITE = 0x21,
                MS_CMD_READ_ATTRIBUTE = 0x24, MS_CMD_STOP = 0x25, MS_CMD_READ_2K = 0x27, MS_CMD_WRITE_2K = 0x28;

// Time-outs (ms).
constexpr ULONG MS_TPC_TIMEOUT = 5000;
constexpr ULONG MS_PULL_TIMEOUT = 100;

// The Memory Stick DMA time-out of a multi-sector transfer (option default 15000 ms).
ULONG ms_multi_sector_timeout(const option& o);

// --- slots with their defaults (ms_bus.cpp, ms_reset.cpp) ---
int ms_transfer_tpc(cr* cr, card* card, UCHAR mode, UCHAR tpc, UCHAR count, UCHAR cfg);
int ms_write_bytes(cr* cr, card* card, UCHAR tpc, UCHAR count, UCHAR cfg, const UCHAR* buf, ULONG len);
int ms_read_bytes(cr* cr, card* card, UCHAR tpc, UCHAR count, UCHAR cfg, PUCHAR buf, ULONG len);
int ms_transfer_data(cr* cr, card* card, UCHAR mode, UCHAR tpc, USHORT sectors, UCHAR cfg, int mode_2k, int sg,
                     PVOID buf, ULONG len);
int ms_clear_error(cr* cr);
int ms_read_ppbuf(cr* cr, PUCHAR buf, ULONG offset, ULONG count);
int ms_get_trans_cfg(cr* cr, UCHAR* value);
int ms_set_init_para(cr* cr, card* card);
int ms_auto_tune_clock(cr* cr, card* card);
int ms_cleanup_work(cr* cr, card* card);
// One 512-byte page by DMA (legacy cards): the transport's result (negative on failure).
int ms_read_page_data(cr* cr, card* card, srb* srb, UCHAR cfg, PUCHAR buf);
int ms_write_page_data(cr* cr, card* card, srb* srb, PUCHAR buf);
int ms_switch_intf_mode_4bit(cr* cr, card* card);

// --- bus engine (ms_bus.cpp) ---
int ms_set_rw_reg_addr(cr* cr, card* card, UCHAR read_start, UCHAR read_count, UCHAR write_start, UCHAR write_count);
int ms_set_cmd(cr* cr, card* card, UCHAR command, UCHAR cfg);
int ms_mspro_set_rw_cmd(cr* cr, card* card, ULONG address, USHORT count, UCHAR command);
int ms_poll_int(cr* cr);
// 0 when the last transaction ended without transfer error, CMDNK or ERR.
int ms_check_trans_status(cr* cr);
int ms_parse_error_code(cr* cr);
// Status registers 0 and 1 (left at page-buffer bytes 0 and 1); 1 with err_code 0x04 when
// status 1 shows an uncorrectable error.
int ms_read_status_reg(cr* cr, card* card);

// --- reset and identification (ms_reset.cpp, ms_attr.cpp) ---
int ms_reset(cr* cr, card* card);
int ms_reset_mspro(cr* cr, card* card);
int ms_read_attr_info(cr* cr, card* card);
int ms_switch_clock(cr* cr, card* card);
// Sets the masked bits of the Memory Stick configuration register; 0 or 1.
int ms_set_cfg_bits(cr* cr, UCHAR mask, UCHAR value);
int ms_mg_set_tpc_para_sub(cr* cr, card* card, int kind, UCHAR value);

// --- PRO read/write (ms_rw.cpp) ---
int ms_mspro_rw_multi_sector(srb* srb, cr* cr, card* card, ULONG sector, USHORT count);

// --- format progress (ms_format.cpp) ---
int mspro_read_format_progress(cr* cr, card* card, ULONG short_data_len);
