// The vendor opcode 0xF0: diagnostic and service commands of the reader, dispatched on
// CDB byte 1, with the application commands of sub-command 0x10 dispatched on byte 2.
// Results as every SCSI handler: 0, 1 (sense set), 3 (sense untouched), or -1 from an
// override that is not implemented.
#pragma once

#include <nt/kernel.h>

struct cr;
struct srb;

typedef int (*app_cmd_fn)(cr*, srb*);

// Per-chip overrides of the vendor commands; an empty slot runs the core default.
struct app_ops {
    app_cmd_fn rd_mem;
    app_cmd_fn wr_mem;
    app_cmd_fn get_dev_info;
    app_cmd_fn suit_rw_mem_cmd_buf;
    app_cmd_fn rd_phy_reg;
    app_cmd_fn wr_phy_reg;
    app_cmd_fn get_dev_sts;
    app_cmd_fn rd_host_reg;
    app_cmd_fn wr_host_reg;
    app_cmd_fn dma_rb;
    app_cmd_fn rd_cfg_byte;
    app_cmd_fn wr_cfg_byte;
    app_cmd_fn set_chip_mode;
    app_cmd_fn app_sd40_rw_partial_bytes; // no default
};

int vendor_cmnd(cr* cr, srb* srb);
int app_cmd(cr* cr, srb* srb);

// TRUE for the vendor commands that reach chip registers, PHY, configuration space, the
// host window or the DMA engine: they need the chip awake and a privileged caller.
BOOLEAN vendor_reaches_chip(const srb* srb);
// TRUE for the vendor commands served only to a privileged caller: those that reach the
// chip, and those that change how the card is driven or rewrite its registers (the card
// variables, the CSD program).
BOOLEAN vendor_needs_privilege(const srb* srb);

// Core defaults (vendor_chip_access.cpp, vendor_batch.cpp, vendor_info.cpp).
int scsi_common_rd_mem(cr* cr, srb* srb);
int scsi_common_wr_mem(cr* cr, srb* srb);
int scsi_common_rd_phy_reg(cr* cr, srb* srb);
int scsi_common_wr_phy_reg(cr* cr, srb* srb);
int scsi_common_rd_cfg_byte(cr* cr, srb* srb);
int scsi_common_wr_cfg_byte(cr* cr, srb* srb);
int scsi_common_rd_host_reg(cr* cr, srb* srb);
int scsi_common_wr_host_reg(cr* cr, srb* srb);
int scsi_common_dma_rb(cr* cr, srb* srb);
int scsi_common_suit_rw_mem_cmd_buf(cr* cr, srb* srb);
int scsi_common_set_chip_mode(cr* cr, srb* srb);
int scsi_common_get_dev_info(cr* cr, srb* srb);
int scsi_common_get_dev_sts(cr* cr, srb* srb);
int scsi_set_led(cr* cr, srb* srb);
int trace_msg_cmd(cr* cr, srb* srb);

// Card information (vendor_card_info.cpp) and card variables (vendor_card_vars.cpp).
int scsi_get_card_info(cr* cr, srb* srb);
int get_card_bus_width(cr* cr, srb* srb);
int get_sd_reg(cr* cr, srb* srb);
int scsi_get_card_var(cr* cr, srb* srb);
int scsi_set_card_var(cr* cr, srb* srb);
int scsi_set_sd_speed_prior(cr* cr, srb* srb);

// Shared by the handlers: a failure with the LUN's sense set and its location (line,
// function and source file of the failure point) recorded.
int vendor_fail(cr* cr, srb* srb, int sense, ULONG line, PCSTR function, PCSTR file);
#define VENDOR_FAIL(cr, srb, sense) vendor_fail((cr), (srb), (sense), __LINE__, __func__, __FILE__)
