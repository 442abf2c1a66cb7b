// Registers of the pq chips: byte offsets in the memory BAR, and their bits.
#pragma once

#include <nt/kernel.h>

namespace pq {

constexpr ULONG REG_TRANSFER_MODE = 0x05;
constexpr ULONG REG_ADMA_CTRL = 0x0C;
constexpr UCHAR ADMA_ENABLE = 0x10;
constexpr ULONG REG_AUTO_LED = 0x51;          // chips that drive the LED themselves
constexpr UCHAR AUTO_LED_OFF = 0x00;
constexpr UCHAR AUTO_LED_ON = 0x03;
constexpr UCHAR AUTO_LED_BLINK = 0x01;        // | mode << 2
constexpr ULONG REG_POWER_DOWN_CTRL = 0x52;
constexpr ULONG REG_GPIO_LED_OUTPUT = 0x61;   // chips with a GPIO LED: bit 0 on
constexpr ULONG REG_GPIO_LED_LEVEL = 0x63;
constexpr UCHAR GPIO_LED_ON = 0x01;
constexpr UCHAR POWER_DOWN_PME_AUTOWAKE_OFF = 0x10;
// Runtime-D3 wake enables: a card in the slot at power-down wakes on its
// removal, an empty slot on an insertion; the D3cold forms stay armed
// without main power.
constexpr UCHAR POWER_DOWN_WAKE_MASK = 0x03;
constexpr UCHAR POWER_DOWN_WAKE_ON_REMOVE = 0x01;
constexpr UCHAR POWER_DOWN_WAKE_ON_INSERT = 0x02;
constexpr UCHAR POWER_DOWN_WAKE_ON_REMOVE_D3COLD = 0x20;
constexpr UCHAR POWER_DOWN_WAKE_ON_INSERT_D3COLD = 0x40;
constexpr ULONG REG_LTR_CONTROL = 0x53;
constexpr UCHAR LTR_CONTROL_FIRST_STEP = 0x10, LTR_CONTROL_LATER_STEPS = 0x01;
constexpr ULONG REG_LTR_SNOOP = 0x54;    // 16 bits
constexpr ULONG REG_LTR_NO_SNOOP = 0x56; // 16 bits
constexpr UCHAR POWER_DOWN_PLL_SETUP = 0x04;
constexpr ULONG REG_PULLS = 0x5A; // first pq50 step
constexpr UCHAR PULL_DOWN_CARD_DETECT = 0x80;
constexpr UCHAR PULL_UP_WRITE_PROTECT = 0x40;
constexpr ULONG REG_SLOT_POWER = 0x70;        // first stage
constexpr ULONG REG_CARD_CLK_SELECT = 0x72;   // 16 bits: source | (divider - 1) << 8 | CLK_SELECT_ON
constexpr USHORT CLK_SELECT_ON = 0x01;
constexpr USHORT CLK_SELECT_X2 = 0x02;        // doubled clock mode
constexpr ULONG REG_INTERFACE_CTRL = 0x74;
constexpr UCHAR INTERFACE_CLKREQ_MASK = 0x30;
constexpr UCHAR INTERFACE_INTERRUPT_DELAY = 0x40;
constexpr UCHAR INTERFACE_DLINK_MODE = 0x80;
constexpr ULONG REG_CARD_SELECT = 0x75;
constexpr UCHAR CARD_SELECT_NONE = 0x00;
constexpr UCHAR CARD_SELECT_SD = 0x01;
constexpr UCHAR CARD_SELECT_MS = 0x08;
constexpr ULONG REG_ENGINE_RESET = 0x79;      // write slot bits | ENGINE_RESET_GO; the bits clear when done
constexpr UCHAR ENGINE_RESET_GO = 0x80;
constexpr ULONG REG_SLOT_OUTPUT = 0x7A;       // second stage of slot power
constexpr ULONG REG_CARD_CLOCK_ENABLE = 0x83; // 0: clock off
constexpr ULONG REG_CLOCK_SHORT_DELAY = 0x88;
constexpr ULONG REG_FUNCTION_OPTIONS = 0xF1;
constexpr UCHAR FUNOPT_PME_CAP = 0x01;
constexpr UCHAR FUNOPT_PME_AUTOWAKE_OFF = 0x02;
constexpr UCHAR FUNOPT_RETRAIN = 0x04;
constexpr UCHAR FUNOPT_LED_POLARITY = 0x08;
constexpr UCHAR FUNOPT_AUX_18V = 0x10;
constexpr UCHAR FUNOPT_WP_REVERSE = 0x20;
constexpr UCHAR FUNOPT_MS_CD_REVERSE = 0x40;
constexpr UCHAR FUNOPT_SD_CD_REVERSE = 0x80;
constexpr ULONG REG_PLL_UPDN_CNT_CTRL = 0x1A5;      // CARD_PLL_UPDN_CNT_CTRL
constexpr UCHAR PLL_UPDN_SSC = 3;                   // spread spectrum on
constexpr UCHAR PLL_UPDN_NO_SSC = 6;
constexpr ULONG REG_PLL_UPDN_CNT_INIT = 0x1A6;      // 16 bits
constexpr ULONG REG_PLL_UPDN_CNT_STEP_CTRL = 0x1A8; // CARD_PLL_UPDN_CNT_STEP_CTRL, 16 bits
constexpr ULONG REG_PLL_SDM_SEL = 0x1AA;
constexpr ULONG REG_CARD_DETECT_STATUS = 0x76;
constexpr UCHAR CARD_DETECT_ENABLE = 0x80;
constexpr UCHAR CARD_DETECT_SD = 0x01;
constexpr UCHAR CARD_DETECT_MS = 0x08;
// Slot bits of the power, reset and detect registers.
constexpr UCHAR SLOT_SD = 0x01;
constexpr UCHAR SLOT_MS = 0x08;
constexpr ULONG REG_MSI_ASPM_SUPPORT = 0x77; // 0: neither MSI nor ASPM
constexpr ULONG REG_CHIP_ID = 0x7F;          // write a selector, read the value back
constexpr UCHAR CHIP_ID_SELECT_VERSION = 0;
constexpr UCHAR CHIP_ID_SELECT_CODE = 1;
constexpr ULONG REG_CHIP_CAPABILITY = 0xF0;
constexpr UCHAR CHIP_CAP_BYPASS_ASPM_FUN = 0x01;
constexpr UCHAR CHIP_CAP_D3COLD = 0x02;
constexpr ULONG REG_ASPM_BYPASS = 0xF2;
constexpr ULONG REG_CD_MIRROR_OFFSET = 0xF8; // 16 bits: configuration offset of the card-detect mirror

// A removed reader reads all ones on every register.
constexpr UCHAR READER_GONE = 0xFF;

// Chip codes and pq50 steps.
constexpr UCHAR CHIP_PQ10 = 0x0A;
constexpr UCHAR CHIP_PQ20 = 0x21;
constexpr UCHAR CHIP_PQ50 = 0x25;
constexpr UCHAR PQ50_STEP_SHUTTLE = 0x28;
constexpr UCHAR PQ50_STEP_A8 = 0xA8;
constexpr UCHAR PQ50_STEP_B8 = 0xB8;

// Firmware chip-setting byte in the reader's configuration space.
constexpr ULONG CFG_BIOS_SETTING = 0xEB;
constexpr UCHAR BIOS_RTD3_ALLOWED = 0x80;
constexpr UCHAR BIOS_AUX_18V = 0x08;
constexpr UCHAR BIOS_MS_CD_REVERSE = 0x10;
constexpr UCHAR BIOS_SD_CD_REVERSE = 0x20;
constexpr UCHAR BIOS_WP_REVERSE = 0x40;

} // namespace pq

inline UCHAR chip_read8(PUCHAR ioaddr, ULONG reg)
{
    return READ_REGISTER_UCHAR(ioaddr + reg);
}
inline void chip_write8(PUCHAR ioaddr, ULONG reg, UCHAR value)
{
    WRITE_REGISTER_UCHAR(ioaddr + reg, value);
}
inline USHORT chip_read16(PUCHAR ioaddr, ULONG reg)
{
    return READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(ioaddr + reg));
}
inline void chip_write16(PUCHAR ioaddr, ULONG reg, USHORT value)
{
    WRITE_REGISTER_USHORT(reinterpret_cast<PUSHORT>(ioaddr + reg), value);
}
