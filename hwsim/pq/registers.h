// Register offsets and bits of the pq chips' memory window, as the model
// decodes them. Widths are those software uses; every register is stored as
// bytes, little-endian.
#pragma once

#include <cstdint>

namespace hwsim::pq::reg {

constexpr uint32_t kWindowSize = 0x1000; // BAR 0
constexpr uint32_t kRegisterCount = 0x200; // decoded registers; the rest of the window reads 0

constexpr uint32_t kDmaAddress = 0x00;    // 32: bus address of the mapped chunk; a write starts it
constexpr uint32_t kPageCount = 0x05;     // 8: transfer mode after reset; 16: pages of the chunk
constexpr uint32_t kDataPort = 0x08;      // 32: PIO data
constexpr uint32_t kDmaControl = 0x0C;    // 8: 0x10 ADMA enable
constexpr uint32_t kAdmaTable = 0x10;     // 32: ADMA table address
constexpr uint32_t kSdCommand = 0x23;     // 8: index | 0x40
constexpr uint32_t kSdArgument = 0x24;    // 32: argument, most significant byte at 0x24
constexpr uint32_t kSdResponse = 0x30;    // 4 x 32: response words, each most significant byte first
constexpr uint32_t kAutoLed = 0x51;
constexpr uint32_t kPowerDown = 0x52;
constexpr uint32_t kLtrControl = 0x53;
constexpr uint32_t kLtrSnoop = 0x54, kLtrNoSnoop = 0x56; // 16 each
constexpr uint32_t kPulls = 0x5A;         // first pq50 step: bit7 CD pull-down, bit6 WP pull-up
constexpr uint32_t kHwTimeout = 0x69;      // 8: bound of the engines' data and busy waits (clock.h)
constexpr uint32_t kGpioLedOutput = 0x61;  // bit 0: the LED pin is driven (while 0x51 leaves the LED alone)
constexpr uint32_t kGpioLedLevel = 0x63;   // bit 0: the level the LED pin is driven to
constexpr uint32_t kByteCount = 0x6C;     // 32: bytes of the data phase
constexpr uint32_t kSlotPower1 = 0x70;    // bit0 SD, bit3 MS
constexpr uint32_t kClockSelect = 0x72;   // 16: source | (divider - 1) << 8 | 0x01, bit1 X2
constexpr uint32_t kInterfaceCtrl = 0x74; // write: interface control; read bit0: write-protect switch
constexpr uint32_t kCardSelect = 0x75;    // 1 SD, 8 MS
constexpr uint32_t kCardDetect = 0x76;    // write 0x80 on / 0 off; read bit0 SD, bit3 MS present
constexpr uint32_t kMsiAspm = 0x77;       // 0: no MSI and no ASPM
constexpr uint32_t kEngineReset = 0x79;   // bits | 0x80; the bits self-clear
constexpr uint32_t kSlotPower2 = 0x7A;    // output enable, same bits
constexpr uint32_t kPadDrive0 = 0x7B, kPadDrive1 = 0x7C, kPadDrive2 = 0x7D; // drive strength of the slot pads
constexpr uint32_t kIdentification = 0x7F; // write 0: reads the step; write 1: reads the chip code
constexpr uint32_t kSdCmdControl = 0x81;  // a write starts the command
constexpr uint32_t kSdBusWidth = 0x82;    // 0x00 1-bit, 0x20 4-bit, 0x10 8-bit
constexpr uint32_t kSdXferCtrl = 0x83;    // bit0 start data, bit6 DMA, bit7 write; 0 stops the clock
constexpr uint32_t kSdLines = 0x84;       // 16: CMD and DAT levels
constexpr uint32_t kSdSignal18 = 0x85;    // 1: 1.8 V signalling
constexpr uint32_t kSdClockDelay = 0x86;  // bits3:0 sampling phase, bits7:6 timing mode
constexpr uint32_t kClockShortDelay = 0x88;
constexpr uint32_t kSdStatus = 0x90;      // 32, write one to clear
constexpr uint32_t kSdEnable = 0x94;      // 32
constexpr uint32_t kMsBusWidth = 0xA1;    // 0 serial, 1 parallel 4-bit, 3 parallel 8-bit
constexpr uint32_t kMsTpc = 0xA2;         // TPC code (bits 3:0)
constexpr uint32_t kMsTpcControl = 0xA3;  // a write starts the TPC: bit0 1, bit1 DMA, bit2 wait for INT
constexpr uint32_t kMsInt = 0xA4;         // read: the card's INT in parallel mode
constexpr uint32_t kMsClockDelay = 0xA6;
constexpr uint32_t kMsStatus = 0xB0;      // 32, write one to clear
constexpr uint32_t kMsEnable = 0xB4;      // 32
constexpr uint32_t kChipCapability = 0xF0;
constexpr uint32_t kFunctionOptions = 0xF1;
constexpr uint32_t kAspmBypass = 0xF2;
constexpr uint32_t kFirmwareSetting = 0xF3;
constexpr uint32_t kCdMirrorOffset = 0xF8; // 16: configuration offset of the card-detect mirror
constexpr uint32_t kPllUpdnCtrl = 0x1A5, kPllInit = 0x1A6, kPllStep = 0x1A8, kPllSdmSel = 0x1AA;

// 0x72 card clock selection: source in bits 7:4, divider - 1 in bits 15:8.
constexpr uint16_t kClockOn = 0x01, kClockX2 = 0x02, kClockSourceMask = 0xF0;
constexpr uint8_t kClockDividerShift = 8;
constexpr uint8_t kSourceCrystal48 = 0x00, kSource50 = 0x10, kSource150 = 0x20, kSourcePll = 0x30,
                  kSourcePllHigh = 0xB0;
// 0x1A5 PLL up/down count control: the PLL runs with spread spectrum or without.
constexpr uint8_t kPllSpreadSpectrum = 0x03, kPllNoSpreadSpectrum = 0x06;
// 0x51 automatic LED: bits 1:0 = 3 on, 1 blinking (blink pattern in bits 7:2).
constexpr uint8_t kAutoLedDriveMask = 0x03, kAutoLedOn = 0x03, kAutoLedBlink = 0x01;
constexpr uint8_t kGpioLedBit = 0x01;

// The aux-retained domain: the chip option block keeps its values across D3cold.
constexpr uint32_t kAuxFirst = 0xF0, kAuxLast = 0xFF;

constexpr uint8_t kDetectOn = 0x80;
constexpr uint8_t kSdSlot = 0x01, kMsSlot = 0x08; // slot bits of 0x70/0x7A/0x79/0x76, and 0x75 values
constexpr uint8_t kResetGo = 0x80;
constexpr uint8_t kAdmaEnable = 0x10;
constexpr uint8_t kCapBypassAspm = 0x01, kCapD3cold = 0x02;
// 0x52 power-down control: PME on a card change off (all chips with the
// register); from pq50 step B8 the wake enables of a powered-down reader.
constexpr uint8_t kPmeAutowakeOff = 0x10;
constexpr uint8_t kWakeOnRemove = 0x01, kWakeOnInsert = 0x02;
constexpr uint8_t kWakeOnRemoveD3cold = 0x20, kWakeOnInsertD3cold = 0x40;
// 0xF1 chip function options: bit 1 PME on a card change off.
constexpr uint8_t kFunOptAutowakeOff = 0x02;

// DMA: pages of 4 KiB; the ADMA table's entries are {u32 page count, u32 bus address}.
constexpr uint32_t kDmaPage = 0x1000;
constexpr uint32_t kAdmaEntrySize = 8;
constexpr uint32_t kAdmaEntries = 576;

// 0x81 command control.
constexpr uint8_t kCmdAlways = 0x20, kCmdStop = 0x10, kRespMask = 0xC0;
constexpr uint8_t kResp48Crc = 0x40, kResp48NoCrc = 0x80, kResp136 = 0xC0;
// 0x83 data transfer control.
constexpr uint8_t kXferStart = 0x01, kXferDma = 0x40, kXferWrite = 0x80;
// 0xA3 TPC control.
constexpr uint8_t kTpcStart = 0x01, kTpcDma = 0x02, kTpcWaitInt = 0x04;

} // namespace hwsim::pq::reg

// Bits of the SD (0x90/0x94) and Memory Stick (0xB0/0xB4) status registers.
namespace hwsim::pq::irq {
constexpr uint32_t kCommandDone = 1u << 0;
constexpr uint32_t kTransferDone = 1u << 1;
constexpr uint32_t kDmaStep = 1u << 3;
constexpr uint32_t kWriteReady = 1u << 4;
constexpr uint32_t kReadReady = 1u << 5;
constexpr uint32_t kRemove = 1u << 6;
constexpr uint32_t kInsert = 1u << 7;
constexpr uint32_t kSdOverCurrent = 1u << 8;
// Command errors in bits 16-19, data errors in bits 20-22.
constexpr uint32_t kNoResponse = 1u << 16; // command time-out
constexpr uint32_t kResponseCrc = 1u << 17;
constexpr uint32_t kDataTimeout = 1u << 20;
constexpr uint32_t kDataCrc = 1u << 21;
constexpr uint32_t kDmaError = 1u << 22;
constexpr uint32_t kMsOverCurrent = 1u << 23;
// TPC errors of the Memory Stick engine (within 0x3D0000).
constexpr uint32_t kMsTimeout = 1u << 16;  // no handshake, or the card outlasted the hardware time-out
constexpr uint32_t kMsDmaError = 1u << 19; // memory could not be reached
constexpr uint32_t kMsCrc = 1u << 21;      // the TPC's data or handshake arrived with a bad CRC
} // namespace hwsim::pq::irq
