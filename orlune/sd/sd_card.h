// The SD/MMC card protocol on the SD host engine: the card commands, register
// decoding, initialisation with its retry policy, the UHS-I voltage switch and
// tuning, and read and write.
#pragma once

#include <nt/kernel.h>

#include "sd_host.h"

// ---- card commands (sd_cmd.cpp); each returns 0 or the error of its command or data
ULONG sd_go_idle(sd_host* sd);
ULONG sd_send_if_cond(sd_host* sd);
// CMD55 with the card's RCA (card null: RCA 0).
ULONG sd_app_cmd(sd_host* sd, mmc_card* card);
// ACMD41 / CMD1 until the card is powered up (100 tries, 10 ms apart); the OCR in *ocr.
ULONG sd_send_app_op_cond(sd_host* sd, ULONG arg, ULONG* ocr);
ULONG sd_send_op_cond(sd_host* sd, ULONG arg, ULONG* ocr);
ULONG sd_all_send_cid(sd_host* sd);
ULONG sd_set_relative_addr(sd_host* sd);
ULONG sd_send_csd(sd_host* sd);
ULONG sd_select_card(sd_host* sd);
ULONG sd_send_status(sd_host* sd, ULONG* status);
ULONG sd_app_send_scr(sd_host* sd);
ULONG sd_app_set_bus_width(sd_host* sd, ULONG width);
// CMD6 of an SD card: mode 0 query / 1 switch of `group` to `value`; 64 status bytes.
ULONG sd_sd_switch(sd_host* sd, ULONG mode, ULONG group, ULONG value, UCHAR* status);
ULONG sd_set_blksize(sd_host* sd);
ULONG sd_send_ext_csd(sd_host* sd);
// CMD6 of an MMC card: EXT_CSD byte `index` = value.
ULONG sd_switch(sd_host* sd, ULONG index, ULONG value);
ULONG sd_mmc_check_bus(sd_host* sd);
// `cmd` with one block of `len` bytes by programmed I/O (direction MMC_DATA_READ or
// MMC_DATA_WRITE: the card's SCR and status blocks, tuning blocks, bus test): 0, the
// command's error or the data's.
ULONG sd_block_pio(sd_host* sd, mmc_command* cmd, UCHAR* buffer, ULONG len, ULONG direction);

// ---- registers (sd_decode.cpp)
ULONG sd_decode_csd(sd_host* sd);
// Bits [start, start + width) of a 128-bit register held as four words, word 0 the top.
ULONG sd_unstuff_bits(const ULONG* resp, ULONG start, ULONG width);
// The CSD lists the switch command class (CMD6).
bool sd_card_has_switch_class(const sd_host* sd);

// ---- initialisation (sd_init.cpp)
ULONG sd_init_card(sd_host* sd);
ULONG sd_switch_driver_strength(sd_host* sd);
ULONG sd_switch_current_limit(sd_host* sd);
ULONG sd_switch_hs(sd_host* sd);
// The card-init thread's initialisation of a new card, with the child disk that follows.
void sdhci_tasklet_card_init_wi(fdo_pdx* pdx);

// ---- UHS-I (sd_uhs.cpp)
ULONG sd30_switch_signal_voltage(sd_host* sd);
ULONG sd30_tuning_sequence(sd_host* sd);
// The sampling phase chosen from the pass map of the 16 phases (0xFF: none passed).
UCHAR sd30_choose_phase(const UCHAR* passed);

// ---- read and write (sd_rw.cpp)
ULONG sd_scsi_read_write(fdo_pdx* pdx);
ULONG sd_check_card_is_ready(sd_host* sd);
void sd_reduce_clock_reinit(sd_host* sd);
// Closes an open continuous transfer with CMD12 (once more when it fails).
void sd_close_continuous(sd_host* sd);
