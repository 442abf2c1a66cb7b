// Registers of the pq chips' Memory Stick engine and their bits, and the
// Memory Stick bus's own codes (TPCs, card registers, commands, INT bits).
#pragma once

#include <nt/kernel.h>

#include "../sd/sd_regs.h"

namespace pq {

constexpr ULONG REG_MS_BUS_WIDTH = 0xA1; // MS_BUS_*
constexpr UCHAR MS_BUS_SERIAL = 0, MS_BUS_4BIT = 1, MS_BUS_8BIT = 3;
constexpr ULONG REG_MS_TPC = 0xA2;
constexpr ULONG REG_MS_TPC_CTRL = 0xA3; // written last: starts the TPC
constexpr UCHAR MS_TPC_CTRL_START = 0x01, MS_TPC_CTRL_DMA = 0x02, MS_TPC_CTRL_INT = 0x04;
constexpr ULONG REG_MS_INT = 0xA4;       // parallel mode: the INT state in int_resp order
constexpr ULONG REG_MS_INIT_CLK_DELAY = 0xA6;
constexpr ULONG REG_MS_INT_STATUS = 0xB0; // 32, write one to clear
constexpr ULONG REG_MS_INT_ENABLE = 0xB4; // 32

// Interrupt status bits of the Memory Stick engine.
constexpr ULONG MS_INT_TPC_END = 0x00000002;
constexpr ULONG MS_INT_DMA_END = 0x00000008;
constexpr ULONG MS_INT_WRITE_READY = 0x00000010;
constexpr ULONG MS_INT_READ_READY = 0x00000020;
constexpr ULONG MS_INT_CARD_REMOVE = 0x00000040;
constexpr ULONG MS_INT_CARD_INSERT = 0x00000080;
constexpr ULONG MS_INT_CARD_CHANGE = MS_INT_CARD_INSERT | MS_INT_CARD_REMOVE;
constexpr ULONG MS_INT_DATA_MASK = MS_INT_DMA_END | MS_INT_WRITE_READY | MS_INT_READ_READY;
constexpr ULONG MS_INT_TPC_END_ALT = 0x00008000; // counted with TPC end
constexpr ULONG MS_INT_TPC_ERRORS = 0x003D0000;
constexpr ULONG MS_INT_TPC_MASK = MS_INT_TPC_END | MS_INT_TPC_END_ALT | MS_INT_TPC_ERRORS;
constexpr ULONG MS_INT_OVER_CURRENT = 0x00800000;
constexpr ULONG MS_INT_ENABLE_RUNNING = 0x003D00FA;
static_assert(MS_INT_TPC_MASK == 0x3D8002, "TPC end and error bits");

} // namespace pq

// Transfer protocol commands.
namespace ms_tpc {
constexpr UCHAR READ_PAGE_DATA = 0x2, READ_SHORT_DATA = 0x3, READ_REG = 0x4, GET_INT = 0x7, SET_RW_REG_ADRS = 0x8,
                EX_SET_CMD = 0x9, WRITE_REG = 0xB, WRITE_SHORT_DATA = 0xC, WRITE_PAGE_DATA = 0xD, SET_CMD = 0xE;
} // namespace ms_tpc

// The card's INT byte as GET_INT returns it.
constexpr UCHAR MS_GETINT_CED = 0x80, MS_GETINT_ERR = 0x40, MS_GETINT_BREQ = 0x20, MS_GETINT_CMDNK = 0x01;

// Card registers.
constexpr UCHAR MS_REG_STATUS0 = 0x02, MS_REG_SYS_PARAM = 0x10, MS_REG_SHORT_DATA_SIZE = 0x17;
constexpr UCHAR MS_STATUS0_WP = 0x01;
// Interface modes (system parameter).
constexpr UCHAR MS_IF_SERIAL = 0x80, MS_IF_PRO_4BIT = 0x00, MS_IF_PRO_8BIT = 0x40;

// Commands: RESET (SET_CMD, no INT), and the PRO commands (EX_SET_CMD).
constexpr UCHAR MS_CMD_RESET = 0x3C;
constexpr UCHAR MSPRO_CMD_FORMAT = 0x10, MSPRO_CMD_POWER_CLASS = 0x16, MSPRO_CMD_READ_DATA = 0x20,
                MSPRO_CMD_WRITE_DATA = 0x21, MSPRO_CMD_READ_ATRB = 0x24, MSPRO_CMD_STOP = 0x25;
