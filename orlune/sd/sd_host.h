// The SD record: the SD card engine's state, one per reader, owned by fdo_pdx
// from AddDevice to removal, and the request records every SD card command
// is built from.
#pragma once

#include <nt/kernel.h>

#include "../frame/ext_settings.h"

struct fdo_pdx;

constexpr ULONG SD_FLAG_DMA_ALLOWED = 0x01; // read and write data may move by DMA

// LED states of a slot, read by the LED thread.
enum : UCHAR {
    LED_CARD_REMOVED = 0,
    LED_CARD_INIT = 1, // a card is in and not yet initialised
    LED_CARD_IO = 2,   // initialisation finished, with or without success
};

// Response flags of a command record.
constexpr ULONG MMC_RSP_PRESENT = 0x01;
constexpr ULONG MMC_RSP_136 = 0x02;
constexpr ULONG MMC_RSP_CRC = 0x04;
constexpr ULONG MMC_RSP_OPCODE = 0x10;
constexpr ULONG MMC_RSP_BUSY = 0x08;
constexpr ULONG MMC_RSP_NONE = 0;
constexpr ULONG MMC_RSP_R1 = MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE;                // 21
constexpr ULONG MMC_RSP_R1B = MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE | MMC_RSP_BUSY; // 29
constexpr ULONG MMC_RSP_R2 = MMC_RSP_PRESENT | MMC_RSP_136 | MMC_RSP_CRC;                   // 7
constexpr ULONG MMC_RSP_R3 = MMC_RSP_PRESENT;                                               // 1
static_assert(MMC_RSP_R1 == 21 && MMC_RSP_R1B == 29 && MMC_RSP_R2 == 7 && MMC_RSP_R3 == 1, "response flags");

// Data directions of a data record.
constexpr ULONG MMC_DATA_WRITE = 0x100;
constexpr ULONG MMC_DATA_READ = 0x200;

// Errors of a command or data record besides the interrupt status bits that
// reported them.
constexpr ULONG SD_ERR_STOP = 1;     // data: the stop command after it failed
constexpr ULONG SD_ERR_NO_CARD = 2;  // no card, card removed, or the reader is gone
constexpr ULONG SD_ERR_TIMEOUT = 3;  // no interrupt within the command timer
constexpr ULONG SD_ERR_NO_APP = 4;   // CMD55 answered without APP_CMD
constexpr ULONG SD_ERR_PATTERN = 5;  // CMD8 echoed another check pattern
constexpr ULONG SD_ERR_INVALID = 6;  // register contents or parameters not usable

struct mmc_command {
    ULONG opcode;
    ULONG arg;
    ULONG resp[4]; // response words; word 0 holds bits 127..96 of a 136-bit one
    ULONG flags;   // MMC_RSP_*
    ULONG error;
};

struct mmc_data {
    ULONG blksz;
    ULONG blocks;
    ULONG error;
    ULONG flags;       // MMC_DATA_*
    ULONG bytes_xfered; // moved by programmed I/O
    ULONG remaining;    // blksz * blocks when the request starts
    PVOID buffer;       // an MDL for DMA, a system address for programmed I/O
    ULONG total;
    ULONG kind;         // 1: DMA through the MDL; 0: programmed I/O
};

struct mmc_request;
typedef void (*mmc_done_fn)(mmc_request* srq);

struct mmc_request {
    mmc_command* cmd;
    mmc_data* data;
    mmc_command* stop;
    PKEVENT event;
    mmc_done_fn done;
};

// CSD fields the driver uses.
struct mmc_csd {
    UCHAR mmca_vsn;
    USHORT cmdclass;
    USHORT tacc_clks;
    ULONG tacc_ns;
    ULONG r2w_factor;
    ULONG max_dtr; // kHz
    ULONG read_blkbits;
    ULONG write_blkbits;
    ULONG capacity; // 512-byte blocks
    ULONG read_partial;
    ULONG read_misalign;
    ULONG write_partial;
    ULONG write_misalign;
    ULONG perm_write_protect;
    ULONG temp_write_protect;
};

// State bits of a card.
constexpr ULONG MMC_STATE_PRESENT = 0x01;
constexpr ULONG MMC_STATE_READONLY = 0x02;
constexpr ULONG MMC_STATE_HIGHSPEED = 0x04;
constexpr ULONG MMC_STATE_BLOCKADDR = 0x08;

constexpr ULONG MMC_TYPE_SD = 0;
constexpr ULONG MMC_TYPE_MMC = 1;

struct sd_host;

// What initialisation learnt about the card in the slot.
struct mmc_card {
    sd_host* host;
    ULONG rca;
    ULONG type;  // MMC_TYPE_*
    ULONG state; // MMC_STATE_*
    ULONG raw_csd[4];
    mmc_csd csd;
    UCHAR scr_sda_vsn;
    UCHAR scr_bus_widths;
    UCHAR scr_security; // SD_SECURITY: 0 when the card has no content protection
    ULONG sd_hs_max_dtr; // kHz of the access mode chosen
    ULONG ext_csd_hs_max_dtr;
    ULONG ext_csd_sectors;
    UCHAR support_18v;
    ULONG over_current;
    UCHAR sw_support; // group-1 support byte of the last switch query
    UCHAR tuning_active;
};

constexpr ULONG CARD_MIN_CLOCK = 1; // kHz value of the identification clock

struct sd_host {
    fdo_pdx* pdx;
    PUCHAR ioaddr; // copy of the register window, set at start
    ULONG flags;   // SD_FLAG_*
    KDPC card_dpc;
    KDPC done_dpc;
    KDPC dma_dpc;        // next step of a mapped DMA transfer
    KDPC timer_start_dpc; // arms the command timer for a command sent from the ISR
    KTIMER cmd_timer;
    KDPC timeout_dpc;
    KTIMER card_rdy_timer;
    mmc_card scard;
    mmc_request* srq;
    mmc_command* cmd;
    mmc_data* data;
    mmc_command* stop;
    ULONG clock; // kHz; CARD_MIN_CLOCK for the identification clock
    UCHAR suspend_card_inserted;
    UCHAR card_inserted;
    UCHAR led_state;
    UCHAR card_type;
    ULONG cont_opcode; // open continuous transfer, 0 when none
    ULONG cont_lba;    // the LBA that would continue it
    UCHAR bus_mode;
    KTIMER stop_timer;
    KDPC stop_dpc;
    UCHAR uhs_off; // 0 allowed, 1 off for the next attempts, 2 the switch failed in this attempt
    ULONG sdr25_clk, sdr50_clk, sdr104_clk, mmc26_clk, mmc52_clk; // kHz
    ULONG sd_err_init_clk;
    UCHAR card_rdy_timeout;
    UCHAR tuning_timeout_select;
    UCHAR long_transfer;
    ULONG cid[4];
    ULONG event_history;
    ULONG event_index;
    UCHAR sd_is_in_init_card;
    ULONG ocr_arg;
    ULONG last_status;
    ULONG has_cmd, has_data, has_stop;
    ULONG last_opcode;
    ULONG last_arg;
    ULONG cnt_timeouts, cnt_cmd_timeouts, cnt_data_timeouts, cnt_idle_timeouts, cnt_no_request, cnt_dpc_busy,
        cnt_cancel_failed;
    ULONG snapshot[19];
    sd_settings ext;
};

// Creates the SD record of the function device and reads its settings.
NTSTATUS Sd__AddDevice(PDEVICE_OBJECT Fdo);
// Frees the SD record; the pointer in fdo_pdx is cleared.
void sd_free_record(fdo_pdx* pdx);
// Initialises the record's DPCs and timers (at creation).
void sd_init_record(sd_host* sd, PDEVICE_OBJECT Fdo);
// Start: firmware MMC switch, engine reset. Stop: timers off, interrupts off, card off.
ULONG Sd__Pnp_StartDevice(fdo_pdx* pdx);
ULONG Sd__Pnp_StopDevice(fdo_pdx* pdx);

// ---- the request engine (sd_engine.cpp) ----
// Runs one request to its end (PASSIVE_LEVEL); results are in its records.
void sd_do_request(sd_host* sd, mmc_request* srq);
// A request of this command alone: its error.
ULONG sd_wait_for_cmd(sd_host* sd, mmc_command* cmd);
// A request of this data phase alone (continuous transfers): its error.
ULONG sd_wait_for_data(sd_host* sd, mmc_data* data);
// CMD12, then SD_DATA_XFER_CTRL = 0: the error of CMD12.
ULONG sd_stop(sd_host* sd);
// Arms the command timer with the time-out the flags select.
void sd_start_cmd_timer(sd_host* sd);
// The SD interrupt service routine; TRUE when the interrupt was the SD engine's.
BOOLEAN sdhci_irq(fdo_pdx* pdx);
// Takes the register snapshot of the failure paths.
void sd_take_snapshot(sd_host* sd);

// ---- interface controls (sd_bus_ctrl.cpp) ----
void sd_power_on(sd_host* sd);
void sd_power_off(sd_host* sd);
void sd_reset(sd_host* sd);
void sd_init_int(sd_host* sd);
void sd_card_active_ctrl(sd_host* sd, UCHAR active);
void sd_set_clock(sd_host* sd, ULONG khz);
void sd_set_bus_mode(sd_host* sd, UCHAR value);
void sd_set_timing_mode(sd_host* sd, UCHAR mode);
void sd_clk_phase_ctrl(sd_host* sd, UCHAR phase);
void sd_clk_select_write_bit(sd_host* sd, UCHAR write);
// Publishes the card (or its absence) in media_card.
void sd_update_media_card(sd_host* sd);
// The card failed for good: no medium until the next card change, power off.
void sd_card_is_error(sd_host* sd);
