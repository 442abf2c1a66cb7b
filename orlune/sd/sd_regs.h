// Registers of the pq chips' SD engine and their bits.
#pragma once

#include <nt/kernel.h>

#include "../chip/general_regs.h"

namespace pq {

constexpr ULONG REG_DMA_ADDRESS = 0x00;  // 32: bus address of the mapped chunk
constexpr ULONG REG_PAGE_COUNT = 0x05;   // 16: pages of the mapped chunk
constexpr ULONG REG_DATA_PORT = 0x08;    // 32: programmed I/O, first byte in bits 0-7
constexpr ULONG REG_ADMA_TABLE = 0x10;   // 32: physical address of the ADMA table
constexpr ULONG REG_SD_CMD_INDEX = 0x23; // opcode | SD_CMD_INDEX_START
constexpr UCHAR SD_CMD_INDEX_START = 0x40;
constexpr ULONG REG_SD_ARGUMENT = 0x24;  // 32, byte-swapped
constexpr ULONG REG_SD_RESPONSE = 0x30;  // 4 x 32, each byte-swapped
constexpr ULONG REG_HW_TIMEOUT = 0x69;
constexpr UCHAR HW_TIMEOUT_TUNING = 12;
constexpr ULONG REG_BYTE_COUNT = 0x6C;   // 32
constexpr ULONG REG_SD_WRITE_PROTECT = 0x74; // read: bit 0 the switch
constexpr UCHAR SD_WRITE_PROTECT_SWITCH = 0x01;
constexpr ULONG REG_PAD_DRIVE0 = 0x7B;
constexpr ULONG REG_PAD_DRIVE1 = 0x7C;
constexpr ULONG REG_PAD_DRIVE2 = 0x7D;
constexpr ULONG REG_SNAPSHOT_80 = 0x80;  // read for the register snapshot only
constexpr ULONG REG_SD_CMD_CTRL = 0x81;  // a write starts the command
constexpr UCHAR SD_CMD_CTRL_ALWAYS = 0x20;
constexpr UCHAR SD_CMD_CTRL_STOP = 0x10;
constexpr UCHAR SD_CMD_RESP_48_CRC = 0x40;
constexpr UCHAR SD_CMD_RESP_48 = 0x80;
constexpr UCHAR SD_CMD_RESP_136 = 0xC0;
constexpr ULONG REG_SD_BUS_MODE = 0x82;
constexpr UCHAR SD_BUS_1_BIT_MODE = 0x00;
constexpr UCHAR SD_BUS_4_BIT_MODE = 0x20;
constexpr UCHAR SD_BUS_8_BIT_MODE = 0x10;
constexpr ULONG REG_SD_DATA_XFER_CTRL = 0x83; // SD_DATA_XFER_CTRL
constexpr UCHAR SD_DATA_START = 0x01;
constexpr UCHAR SD_DATA_DMA = 0x40;
constexpr UCHAR SD_DATA_WRITE = 0x80;
constexpr ULONG REG_SD_LINES = 0x84; // 16: CMD and DAT line levels
constexpr USHORT SD_LINES_MASK = 0x800F;
constexpr ULONG REG_SD_SIGNAL_18V = 0x85;
constexpr ULONG REG_SD_CLK_DELAY = 0x86; // SD_CLK_DELAY
constexpr UCHAR SD_CLK_DELAY_PHASE = 0x0F;
constexpr UCHAR SD_CLK_DELAY_TIMING = 0xC0;
constexpr ULONG REG_SD_INT_STATUS = 0x90;
constexpr ULONG REG_SD_INT_ENABLE = 0x94;
constexpr ULONG SD_INT_ENABLE_RUNNING = 0x007F01FB;
constexpr ULONG REG_FIRMWARE_SETTING = 0xF3;
constexpr UCHAR FIRMWARE_MMC_DISABLED = 0x80;

// SD interrupt status bits.
constexpr ULONG SD_INT_CMD_DONE = 1u << 0;
constexpr ULONG SD_INT_XFER_DONE = 1u << 1;
constexpr ULONG SD_INT_DMA_STEP = 1u << 3;
constexpr ULONG SD_INT_WRITE_READY = 1u << 4;
constexpr ULONG SD_INT_READ_READY = 1u << 5;
constexpr ULONG SD_INT_CARD_REMOVE = 1u << 6;
constexpr ULONG SD_INT_CARD_INSERT = 1u << 7;
constexpr ULONG SD_INT_OVER_CURRENT_ERR = 1u << 8;
constexpr ULONG SD_INT_ERROR_SUMMARY = 1u << 15;
constexpr ULONG SD_INT_CMD_TIMEOUT = 1u << 16;
constexpr ULONG SD_INT_DATA_TIMEOUT = 1u << 20;
constexpr ULONG SD_INT_CMD_ERRORS = 0x000F0000;
constexpr ULONG SD_INT_DATA_ERRORS = 0x00700000;
constexpr ULONG SD_INT_CMD_MASK = SD_INT_CMD_ERRORS | SD_INT_CMD_DONE;                   // 0xF0001
constexpr ULONG SD_INT_DATA_MASK = SD_INT_DATA_ERRORS | SD_INT_XFER_DONE | SD_INT_DMA_STEP |
                                   SD_INT_WRITE_READY | SD_INT_READ_READY;                // 0x70003A
constexpr ULONG SD_INT_CARD_CHANGE = SD_INT_CARD_REMOVE | SD_INT_CARD_INSERT;
static_assert(SD_INT_CMD_MASK == 0xF0001 && SD_INT_DATA_MASK == 0x70003A, "interrupt masks");

} // namespace pq

inline ULONG chip_read32(PUCHAR ioaddr, ULONG reg)
{
    return READ_REGISTER_ULONG(reinterpret_cast<PULONG>(ioaddr + reg));
}
inline void chip_write32(PUCHAR ioaddr, ULONG reg, ULONG value)
{
    WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(ioaddr + reg), value);
}
