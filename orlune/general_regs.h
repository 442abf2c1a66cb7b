// Registers of the pq chips: byte offsets in the memory BAR, and their bits.
#pragma once

#include <nt/kernel.h>

namespace pq {

constexpr ULONG REG_TRANSFER_MODE = 0x05;
constexpr ULONG REG_ADMA_CTRL = 0x0C;
constexpr UCHAR ADMA_ENABLE = 0x10;
constexpr ULONG REG_INTERFACE_CTRL = 0x74;
constexpr UCHAR INTERFACE_DLINK_MODE = 0x80;
constexpr ULONG REG_CARD_DETECT_STATUS = 0x76;
constexpr UCHAR CARD_DETECT_ENABLE = 0x80;
constexpr UCHAR CARD_DETECT_SD = 0x01;
constexpr UCHAR CARD_DETECT_MS = 0x08;
constexpr ULONG REG_MSI_ASPM_SUPPORT = 0x77; // 0: neither MSI nor ASPM
constexpr ULONG REG_CHIP_ID = 0x7F;          // write a selector, read the value back
constexpr UCHAR CHIP_ID_SELECT_VERSION = 0;
constexpr UCHAR CHIP_ID_SELECT_CODE = 1;
constexpr ULONG REG_CHIP_CAPABILITY = 0xF0;
constexpr UCHAR CHIP_CAP_BYPASS_ASPM_FUN = 0x01;

// A removed reader reads all ones on every register.
constexpr UCHAR READER_GONE = 0xFF;

// Chip codes and pq50 steps.
constexpr UCHAR CHIP_PQ10 = 0x0A;
constexpr UCHAR CHIP_PQ20 = 0x21;
constexpr UCHAR CHIP_PQ50 = 0x25;
constexpr UCHAR PQ50_STEP_SHUTTLE = 0x28;
constexpr UCHAR PQ50_STEP_A8 = 0xA8;
constexpr UCHAR PQ50_STEP_B8 = 0xB8;

} // namespace pq

inline UCHAR chip_read8(PUCHAR ioaddr, ULONG reg)
{
    return READ_REGISTER_UCHAR(ioaddr + reg);
}
inline void chip_write8(PUCHAR ioaddr, ULONG reg, UCHAR value)
{
    WRITE_REGISTER_UCHAR(ioaddr + reg, value);
}
