// The UHS-II layer: packets through the chip's UHS-II block (header, argument and payload
// registers, one packet per host batch), the link initialisation, the read/write
// preparations with their open-ended streams, the error evaluation and recovery, and the
// PHY calibration routines. Chip-independent: everything a chip does differently goes
// through the sd_ops_prot UHS-II slots.
//
// Results: 0, a transport result (-60 time-out, -5 transfer failure, -12 no memory), 1 a
// failed step (its location is in the failure ring), -1 a refused request or a missing slot.
#pragma once

#include "sd.h"

struct srb;
struct transport;

// --- registers of the UHS-II block (chip register addresses) ---
constexpr USHORT SD40_HDR = 0xEC00;
constexpr USHORT SD40_ARG0 = 0xEC02; // R/W, PLEN, address bits 11:8
constexpr USHORT SD40_ARG1 = 0xEC03; // address bits 7:0
constexpr USHORT SD40_ARG2 = 0xEC04; // TMODE
constexpr USHORT SD40_ARG3 = 0xEC05; // SD command index
constexpr USHORT SD40_PLD_DW0 = 0xEC07;
constexpr USHORT SD40_PLD_DW1 = 0xEC0B;
constexpr USHORT SD40_RX_HDR0 = 0xEC17;
constexpr USHORT SD40_RX_ARG0 = 0xEC19; // bit 7: NAK
constexpr USHORT SD40_RX_ARG1 = 0xEC1A;
constexpr USHORT SD40_RXPLD = 0xEC1B;
constexpr USHORT SD40_TRAN = 0xEC2B;
constexpr USHORT SD40_CTRL = 0xEC2C;
constexpr USHORT SD40_STATUS0 = 0xEC2D;
constexpr USHORT SD40_STATUS1 = 0xEC2E;
constexpr USHORT SD40_STATUS2 = 0xEC2F;
constexpr USHORT SD40_STATUS3 = 0xEC30;
constexpr USHORT SD40_STATUS4 = 0xEC31;
constexpr USHORT SD40_DUMMY0 = 0xEC32;
constexpr USHORT SD40_MISC = 0xEC34;
constexpr USHORT SD40_TEIDL_GAP_MIN = 0xEC43;
constexpr USHORT SD40_TEIDL_REC_MIN = 0xEC44;
constexpr USHORT SD40_TMOUT_0 = 0xEC48;
constexpr USHORT SD40_TMOUT_1 = 0xEC49;
constexpr USHORT SD40_BUSY_CTL = 0xEC4B;
constexpr USHORT SD40_TLEN = 0xEC4C;
constexpr USHORT SD40_ERR_ST = 0xEC51;
constexpr USHORT SD40_RST_CTL = 0xEC5A;
constexpr USHORT SD40_ST_REG_2 = 0xE602;
constexpr USHORT SD40_LINK_SETTING_2 = 0xE032;
constexpr USHORT SD40_LINK_SETTING_3 = 0xE033;
constexpr USHORT REG_SEQ_STREAM = 0xFD70; // bit 0 while a pre-read or pre-write is open
constexpr USHORT SD40_KC51_ENGINE_RESET = 0xFEBF; // kc51: bits 7:6 reset the SD and DMA engines
constexpr UCHAR SD40_KC51_ENGINES = 0xC0;

constexpr UCHAR SD40_TRAN_START = 0x80, SD40_TRAN_END = 0x40, SD40_TRAN_ERROR = 0x10;
constexpr UCHAR SD40_CTRL_RESET = 0x80;
constexpr UCHAR SD40_BUSY_MASK = 0xC3, SD40_BUSY_R1B = 0xC1, SD40_BUSY_DATA = 0xC2;
constexpr UCHAR SD40_RX_NAK = 0x80;
constexpr UCHAR SD40_STATUS1_ERRORS = 0x70; // CRC, frame, header
constexpr UCHAR SD40_TMOUT0_RESPONSE = 0x04;
constexpr UCHAR SD40_ST2_RETRY_EXPIRED = 0x04;
constexpr UCHAR SD40_ERR_NAK = 0x01;

// Device configuration and command registers (32-bit word addresses).
constexpr USHORT SD40_CFG_GEN_CAPS = 0x000, SD40_CFG_PHY_CAPS = 0x002, SD40_CFG_LINK_CAPS = 0x004,
                 SD40_CFG_GEN_SET = 0x008, SD40_CFG_GEN_SET_HI = 0x009, SD40_CFG_PHY_SET = 0x00A,
                 SD40_CFG_PHY_SET_HI = 0x00B, SD40_CFG_LINK_SET = 0x00C, SD40_CFG_LINK_SET_HI = 0x00D,
                 SD40_CMD_GO_DORMANT = 0x201, SD40_CMD_DEVICE_INIT = 0x202, SD40_CMD_ENUMERATE = 0x203,
                 SD40_CMD_TRANS_ABORT = 0x204;
// Host image offsets for rd_sd40_cfg/wr_sd40_cfg (chip register 0xE000 + offset).
constexpr USHORT SD40_HOST_LANES = 0x01, SD40_HOST_PHY_CAPS = 0x08, SD40_HOST_PHY_LSS = 0x0C,
                 SD40_HOST_EIDL_GAP = 0x0D, SD40_HOST_EIDL_SET = 0x2D, SD40_HOST_N_FCU = 0x11, SD40_HOST_DATA_GAP = 0x14,
                 SD40_HOST_GEN_SET = 0x20, SD40_HOST_CFG_DONE = 0x27, SD40_HOST_RANGE = 0x28, SD40_HOST_LSS_SET = 0x2C,
                 SD40_HOST_N_FCU_SET = 0x31, SD40_HOST_BLKLEN_LO = 0x32, SD40_HOST_BLKLEN_HI = 0x33,
                 SD40_HOST_GAP_SET = 0x34;

// option.sd40_ctl bits.
// Bit 6: the early-IC kc41 card rules: with the card's SD40_RW_WRITE_AFTER_LARGE a pre-write
// waits for a run of large writes, the Toshiba quirk keeps streams, and kc41 IC 2 holds its
// PHY around the stream-end reset.
constexpr ULONG SD40_CTL_EARLY_IC_RULES = 1u << 6;
constexpr ULONG SD40_CTL_NO_INIT = 1u << 8;
constexpr ULONG SD40_CTL_SKIP_LINK_CMDS = 1u << 9;
constexpr ULONG SD40_CTL_POWER_MODE_1 = 1u << 10;
constexpr ULONG SD40_CTL_PHY_TEST = 1u << 11; // the chip's PHY test mode: no card initialisation
constexpr ULONG SD40_CTL_2L_HD = 1u << 12;
constexpr ULONG SD40_CTL_NATIVE_RW = 1u << 15;
constexpr ULONG SD40_CTL_LEGACY_ID = 1u << 17; // identify over SD-TRAN (CMD8, ACMD41, CMD2, CMD3...)
constexpr ULONG SD40_CTL_NO_RECOVERY = 1u << 18;
constexpr ULONG SD40_CTL_DEVICE_INIT_NO_CF = 1u << 21;
constexpr ULONG SD40_CTL_RANGE_B = 1u << 23;
constexpr ULONG SD40_CTL_PRE_READ = 1u << 24;
constexpr ULONG SD40_CTL_PRE_WRITE = 1u << 31;

// card->fallback_flags2, the card's UHS-II read/write bars (kept across resets).
constexpr ULONG SD40_RW_NO_STREAM = 0x1;        // no pre-read or pre-write
constexpr ULONG SD40_RW_WRITE_AFTER_LARGE = 0x2; // pre-write only after ten large writes

// The stream length of a pre-read or pre-write, in blocks.
constexpr ULONG SD40_STREAM_BLOCKS = 0x400000;

// --- packets (sd40_packet.cpp) ---
int sd40_send_packet(card* card, USHORT header, USHORT argument, UCHAR* payload);
int sd40_read_cfg_reg(card* card, USHORT reg, UCHAR* buffer, ULONG length);
int sd40_write_cfg_reg(card* card, USHORT reg, const UCHAR* buffer, ULONG length);
int sd40_send_sdtran_ccmd(cr* cr, card* card, sd_command* request);
int sd40_send_sdtran_dcmd(card* card, sd_command* request);
// Read entries for the reply of the last SD-TRAN packet, in the legacy response layout
// (the echoed command index, then the reply's 16 bytes most significant first), queued
// into the open batch.
void sd40_add_sdtran_reply_reads(transport* tr);
// CMD58 (read) or CMD59 (write) of the extension registers over the lanes, its data moved
// straight to or from `data` (a DMA bounce buffer of the argument's length). 0, or the
// transport's negative result.
int sd40_extr_multi_cmd(cr* cr, card* card, ULONG arg, PVOID data, bool write);
UCHAR sd40_get_tmod(card* card, USHORT n_fcu);
// The transfer-size code of the DMA set-up by N_FCU, up to 32 (64 and above: 0 for 64,
// the native size for the rest).
UCHAR sd40_comm_get_tmod(USHORT n_fcu);
void sd40_read_settings(card* card);
void sd40_dump_st(cr* cr);
void dump_all_sd40_register(cr* cr);
void sd40_trace_data_tlp(card* card, srb* srb);
// Header byte 0 of the read/write data commands.
UCHAR sd40_rw_header(cr* cr, card* card);
// The host's block length of data commands (0xE032 bits 7:4, 0xE033), queued into the
// open batch.
void sd40_add_block_length(cr* cr, ULONG length);

// --- initialisation (sd40_init.cpp, sd40_link_setup.cpp) ---
int sd40_initialization(cr* cr, card* card);
int sd40_init_hw(cr* cr, card* card);
int sd40_uninit_hw(cr* cr, card* card);
// The card's dormant state (SD40_DORMANT_ENTER / _LEAVE, payload bit 7 hibernate) through
// the UHS-II host's `process_sd40_dormant_state` slot; 0, or non-zero when the card did
// not go (or the slot is empty: no card runs UHS-II then).
int sd40_process_domant_state(cr* cr, card* card, int request, UCHAR payload);
int sd40_common_take_dev_init_process(card* card);
int sd40_set_speed_range(card* card, UCHAR range);
int sd40_go_dormant_state(card* card, UCHAR payload);
int sd40_comm_set_n_fcu(card* card, USHORT n_fcu);
// N_FCU into the card's link settings and the host's copy; `choose` gives payload byte 1
// and the host's bits 1:0 from byte 1 as read.
using sd40_n_fcu_byte1 = void (*)(cr* cr, USHORT n_fcu, UCHAR read, UCHAR* byte1, UCHAR* host_bits);
int sd40_write_n_fcu(card* card, USHORT n_fcu, sd40_n_fcu_byte1 choose);
int sd40_comm_set_power_control_mode(card* card, UCHAR mode);
int sd40_set_configuration_complete(cr* cr, card* card, UCHAR value);
int sd40_comm_configure_link(card* card);

// --- read/write (sd40_rw.cpp) ---
int sd40_prepare_rw_base(card* card, srb* srb);
int sd40_prepare_normal_rw(card* card, srb* srb);
int can_go_pre_read_mode(card* card, srb* srb);
int can_go_pre_write_mode(card* card, srb* srb);
int sd40_comm_prepare_pre_read(card* card, srb* srb);
int sd40_comm_prepare_pre_write(card* card, srb* srb);
int sd40_comm_prepare_normal_read(card* card, srb* srb);
int sd40_comm_prepare_normal_write(card* card, srb* srb);
int sd_prepare_uhsii_rw(card* card, srb* srb);
int wait_rb_complete(card* card);
// The engines and the UHS-II block of an open pre-read or pre-write stopped, the SD
// error cleared and the chunk interrupt off: what precedes the CMD12 that ends it.
// `hold` (may be null) runs with true after the engines stop and false after the block's
// reset, for a chip that must hold its PHY around the reset.
using sd40_reset_hold = void (*)(cr* cr, bool on);
void sd40_stop_stream(cr* cr, card* card, sd40_reset_hold hold = nullptr);

// --- errors and recovery (sd40_recovery.cpp) ---
int process_error_4_ccmd(card* card, int error);
int sd40_process_sdtran_ccmd_error(card* card, int error);
int sd40_process_transfer_error(cr* cr, card* card);
int sd40_trans_abort(card* card);
int sd40_clear_error(cr* cr);
int sd_process_rw_fail_uhsii(card* card);

// --- PHY calibration (sd40_phy.cpp) ---
void set_phy_9d_bit(cr* cr);
void clear_phy_9d_bit(cr* cr);
void sd40_do_auto_K_apm_offset(cr* cr);
void sd40_check_auto_K(cr* cr);
void sd40_oobs_auto_K(cr* cr);

// --- the UHS-II identification road (sd_reset_uhsii.cpp) ---
int sd_reset_uhsii_card(cr* cr, card* card);
int sd_comm_switch_function_uhsii(cr* cr, card* card, UCHAR argument);
// The CMD6 power limit of a UHS-II card (function group 4): the first of `functions` the
// card offers, or the default when it offers none or keeps its current.
int sd_switch_power_limit_uhsii(cr* cr, card* card, UCHAR width, const UCHAR* functions, ULONG count);
