// Register, PHY and configuration access of the chip, and the card-level steps built on
// them. Each cr_common_/cr_comm_ function is the core default of the `ops` slot of the
// same name; the cr_ wrappers go through the slot and fall back to the default.
// Results: 0 success, 1 failed read-back or step, 4 register-port time-out, 5 no memory
// in a configuration sequence, 10 no buffer for the ping-pong buffer; every failure
// records its location in the ring.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;

// Chip registers of the defaults.
constexpr USHORT REG_CARD_PWR_CTL = 0xFD50;
constexpr USHORT REG_CARD_SHARE_MODE = 0xFD52;
constexpr USHORT REG_CARD_OE = 0xFD55;
constexpr USHORT REG_DMA_DATA_SOURCE = 0xFD5B;
constexpr USHORT REG_CARD_SELECT = 0xFD5C;
constexpr USHORT REG_CARD_CLK_EN = 0xFD69;
constexpr USHORT REG_DMA_CTL = 0xFE21;
constexpr USHORT REG_DMA_LEN0 = 0xFE28;
constexpr USHORT REG_DMA_CFG = 0xFE2C;
constexpr UCHAR KC51_DMA_CFG_READ = 0x08; // kc51: set by a read's DMA set-up, cleared after it
constexpr USHORT REG_RBCTL = 0xFE34;
constexpr USHORT REG_CFG_ADDR0 = 0xFE35;
constexpr USHORT REG_CFG_ADDR1 = 0xFE36;
constexpr USHORT REG_CFG_DATA0 = 0xFE37;
constexpr USHORT REG_CFG_CTL = 0xFE3B;
constexpr USHORT REG_PHY_CTL = 0xFE3C;
constexpr USHORT REG_PHY_DATA0 = 0xFE3D;
constexpr USHORT REG_PHY_DATA1 = 0xFE3E;
constexpr USHORT REG_PHY_ADDR = 0xFE3F;
constexpr USHORT REG_CARD_PWR_CTL2 = 0xFE75;
// Over-current status (OCPSTAT) bits of each slot.
constexpr UCHAR OCP_STAT_SD = 0x06;
constexpr UCHAR OCP_STAT_MS = 0x60;

constexpr ULONG CR_PORT_POLLS = 1024;
// Bytes of the ping-pong buffer (chip SRAM from 0xFA00).
constexpr ULONG CR_PPBUF_SIZE = 512;
constexpr ULONG CR_PHY_POLLS = 100000;
// The host image of the UHS-II configuration registers sits at chip register 0xE000 +
// image offset: the offset less this distance, taken modulo 0x10000.
constexpr USHORT SD40_IMAGE_DISTANCE = 0x2000;

// Defaults.
int cr_common_rd_reg(cr* cr, USHORT addr, UCHAR* value);
int cr_common_wr_reg(cr* cr, USHORT addr, UCHAR mask, UCHAR value);
// One access through the PHY window with the chip's address and command bytes: the
// address, (the data,) the command, then the busy bit polled at most CR_PHY_POLLS times;
// 1 with a failure-ring entry when it never clears or a data byte cannot be read.
int cr_phy_window_read(cr* cr, UCHAR address, UCHAR command, USHORT* value);
int cr_phy_window_write(cr* cr, UCHAR address, UCHAR command, USHORT value);
int cr_common_rd_phy16(cr* cr, UCHAR reg, USHORT* value);
int cr_common_wr_phy16(cr* cr, UCHAR reg, USHORT value);
int cr_common_rd_cfg32(cr* cr, USHORT addr, ULONG* value);
int cr_common_wr_cfg32(cr* cr, USHORT addr, ULONG byte_enables, ULONG value);
int cr_common_rd_cfg_seq(cr* cr, USHORT addr, UCHAR* out, ULONG length);
int cr_common_wr_cfg_seq(cr* cr, USHORT addr, const UCHAR* data, ULONG length);
int cr_comm_rd_sd40_cfg(cr* cr, USHORT offset, UCHAR* out, ULONG count);
int cr_comm_wr_sd40_cfg(cr* cr, USHORT offset, const UCHAR* data, ULONG count);
int cr_common_select_card(cr* cr, card* card);
int set_card_share_mode(cr* cr, card* card);
int cr_common_read_ppbuf(cr* cr, UCHAR* out, ULONG length);
int cr_common_write_ppbuf(cr* cr, const UCHAR* data, ULONG length);
int cr_common_poweron_card(cr* cr, int card_class);
int cr_common_poweroff_card(cr* cr);
int cr_common_enable_card_clk(cr* cr, int card_class);
int cr_common_disable_card_clk(cr* cr);
int cr_common_flush_rb(cr* cr);
int cr_common_fill_dma_cmd(cr* cr, ULONG length, UCHAR pack_size, int direction);

// Through the slot, else the default.
int cr_rd_reg(cr* cr, USHORT addr, UCHAR* value);
int cr_wr_reg(cr* cr, USHORT addr, UCHAR mask, UCHAR value);
int cr_rd_phy16(cr* cr, UCHAR reg, USHORT* value);
int cr_wr_phy16(cr* cr, UCHAR reg, USHORT value);
int cr_rd_cfg32(cr* cr, USHORT addr, ULONG* value);
int cr_wr_cfg32(cr* cr, USHORT addr, ULONG byte_enables, ULONG value);
int cr_rd_cfg_seq(cr* cr, USHORT addr, UCHAR* out, ULONG length);
int cr_wr_cfg_seq(cr* cr, USHORT addr, const UCHAR* data, ULONG length);
int cr_rd_sd40_cfg(cr* cr, USHORT offset, UCHAR* out, ULONG count);
int cr_wr_sd40_cfg(cr* cr, USHORT offset, const UCHAR* data, ULONG count);
int cr_select_card(cr* cr, card* card);
int cr_read_ppbuf(cr* cr, UCHAR* out, ULONG length);
int cr_write_ppbuf(cr* cr, const UCHAR* data, ULONG length);
int cr_poweron_card(cr* cr, int card_class);
int cr_detect_card(cr* cr, int card_class); // 0 present, else absent or failed
int cr_poweroff_card(cr* cr);
// The power and clock steps of one card class on the slots' shared switch: they leave the
// switch alone while a card of another class is ready (one LUN per class).
bool cr_slot_power_held(cr* cr, LONG class_id);
int cr_poweron_slot(cr* cr, LONG class_id);
int cr_poweroff_slot(cr* cr, LONG class_id);
int cr_disable_slot_clk(cr* cr, LONG class_id);
int cr_enable_card_clk(cr* cr, int card_class);
int cr_disable_card_clk(cr* cr);
int cr_flush_rb(cr* cr);
int cr_fill_dma_cmd(cr* cr, ULONG length, UCHAR pack_size, int direction);

// Wrappers.
int cr_rd_cfg8(cr* cr, USHORT addr, UCHAR* value);
int cr_wr_cfg8(cr* cr, USHORT addr, UCHAR value);
int cr_update_phy16(cr* cr, UCHAR reg, USHORT keep_mask, USHORT set_bits);
// Read-modify-write of one byte of the UHS-II host image: a byte that could not be read is
// not written back; 0 or the failed access's result.
int cr_update_sd40_cfg(cr* cr, USHORT offset, UCHAR keep_mask, UCHAR set_bits);
int cr_save_cfg_to_autoload(cr* cr, USHORT entry, USHORT addr, UCHAR function);
void cr_set_autoload_entry(cr* cr, USHORT addr, UCHAR byte_enables, UCHAR data, USHORT entry);
void cr_swap_sdclk_polarity(cr* cr);
int set_sd_ddr_cfg_bit(cr* cr);
int wait_cfg_indirect_done(cr* cr, int write);
// 1 on an Intel processor: only there do the SD protocol and kc41's UHS-II set-up raise
// the PCI Express maximum read request size; 0 on any other.
int cr_check_set_max_read_req_size();
// The low byte of the parent bridge's PCI Express Device Control register: 0 with the
// byte, non-zero when host configuration access is off or the read fails.
int cr_get_host_devctl(cr* cr, UCHAR* value);

// The reader's own PCI Express capability (its offset found by the chip's initialisation),
// through the operating system's configuration access; PASSIVE_LEVEL. A reader whose
// capability was not found is left alone. Device Control's Max_Read_Request_Size := `code`
// (128 << code bytes): 0, or 1 when it was not written.
int cr_set_max_read_req_size(cr* cr, UCHAR code);
// The reader's PCI Express capability, walked through the chip's configuration window: its
// offset, 0 when the list has none, the chips' fixed place 0x70 when the list cannot be read.
constexpr UCHAR PCI_CAP_ID_EXP = 0x10;
constexpr UCHAR CR_PCIE_CAP_FALLBACK = 0x70;
UCHAR cr_find_pcie_capability(cr* cr);
// Link Control's ASPM control := `aspm` (bit 0 L0s, bit 1 L1); the other bits kept.
void cr_set_dev_link_aspm(cr* cr, UCHAR aspm);

// Whether the chip has ADMA3 at all (kc32, kc53, kc51): elsewhere the ADMA3 option is
// ignored, since a chain sent to a chip without the engine fails every transfer.
bool cr_has_adma3(const cr* cr);
// The end of a running SD transfer: SD_TRANSFER read until bit 6, 200 us apart, at most
// 1250 reads (about 250 ms) or until a read fails.
void cr_wait_sd_transfer_end(cr* cr);
// kc51 only: the stop bit ORed into the host command and data control registers.
void cr_kc51_stop_adma3_engines(cr* cr);
// kc51 with ADMA3 carrying SD transfers: the running transfer waited out and the engines
// stopped, so a command the core sends itself (a cache flush) does not meet a chain.
void cr_wait_adma3_engine(cr* cr);
// Host window (32-bit registers) of the chip context's transport.
ULONG cr_host_read(cr* cr, ULONG offset);
void cr_host_write(cr* cr, ULONG offset, ULONG value);
