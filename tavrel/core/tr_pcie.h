// The "PCIe" transport: register batches run by the chip from the host command buffer,
// the direct register port, the legacy configuration port, and data transfers by DMA
// (single buffer through map registers, ADMA2 tables, ADMA3 chains).
//
// Results: 0 success, -5 failed transfer or bad object, -6 bad direction, -12 no
// memory, -60 time-out, -1 no bounce buffer; the register port answers 6 for a read
// time-out, 1 for a read-back that differs and 4 for a write time-out.
//
// Read-back placement: the value of a batch's read entry n lands at command-buffer byte
// n + 1 (the chip never writes byte 0). Callers read their values from byte 1 on.
#pragma once

#include <nt/kernel.h>

#include "transport.h"

struct cr;
struct fdx;

constexpr int TR_FAILED = -5;
constexpr int TR_BAD_DIRECTION = -6;
constexpr int TR_NO_MEMORY = -12;
constexpr int TR_TIMEOUT = -60;
constexpr int TR_NO_BOUNCE = -1;

constexpr int TR_PORT_MISMATCH = 1;
constexpr int TR_PORT_WRITE_TIMEOUT = 4;
constexpr int TR_PORT_READ_TIMEOUT = 6;

// Directions of a data transfer.
constexpr int TR_TO_CARD = 1;
constexpr int TR_FROM_CARD = 2;

// Host register values.
constexpr ULONG HOST_CMD_START = 0xC0000000;
constexpr ULONG HOST_ENGINE_STOP = 0x10000000;
constexpr ULONG HOST_DATA_START = 0x80000000;
constexpr ULONG HOST_DATA_FROM_CARD = 0x20000000;
constexpr ULONG HOST_DATA_ADMA2 = 0x08000000;
constexpr ULONG HOST_DATA_ADMA3 = 0x0C000000;
constexpr ULONG HOST_DATA_LEN_MASK = 0x00FFFFFF;
constexpr ULONG HOST_TASK_CMD13 = 0x00020000;
constexpr ULONG BIER_CHUNK_DONE = 0x40000000;

// --- batches (tr_pcie_batch.cpp) ---
// `cmd_count` of a batch that was given more than 256 words: it is never started, and
// sending it (or the data transfer behind a batch sent without waiting) fails with -5.
constexpr ULONG HOST_CMD_OVERFLOW = HOST_CMD_MAX_WORDS + 1;
// TRUE when the current batch was given more words than the command buffer holds.
BOOLEAN tr_pcie_batch_overflowed(transport* tr);
// Runs the queued batch and waits for its end; below DISPATCH_LEVEL.
int tr_pcie_send_cmd(transport* tr, int card_type, ULONG timeout_ms);
// Starts the queued batch without waiting; the data transfer that follows waits for both.
void tr_pcie_send_cmd_no_wait(transport* tr);
// One hardware CMD13 for the SD command queue.
int tr_pcie_send_cmd13_once(transport* tr, int card_type, ULONG timeout_ms);
// Stops both engines after a failure and traces the host and DMA registers.
void tr_pcie_stop_cmd(transport* tr);
// The chip's stop operation, or tr_pcie_stop_cmd when the chip has none.
void tr_pcie_stop(transport* tr, int card_type);

// --- the register port (tr_pcie_port.cpp) ---
int tr_pcie_rd_reg(transport* tr, USHORT addr, UCHAR* value);
int tr_pcie_wr_reg(transport* tr, USHORT addr, UCHAR mask, UCHAR value);

// Host register window access (32-bit registers at byte offsets).
ULONG tr_pcie_host_read(transport* tr, ULONG offset);
void tr_pcie_host_write(transport* tr, ULONG offset, ULONG value);

// --- data transfers (tr_pcie_dma.cpp) ---
int tr_pcie_transfer_data(transport* tr, int card_type, PVOID buffer, ULONG length, int flag, int direction,
                          ULONG timeout_ms);
int tr_pcie_transfer_buf(transport* tr, int card_type, PVOID buffer, ULONG length, int direction,
                         ULONG timeout_ms);
NTSTATUS tr_pcie_do_transfer(fdx* fdx, int card_type, PVOID buffer, PULONG length, BOOLEAN from_card,
                             ULONG timeout_ms);
NTSTATUS tr_pcie_do_transfer_sg(fdx* fdx, int card_type, PVOID buffer, PULONG length, BOOLEAN from_card,
                                ULONG timeout_ms);
// A read/write cache set (TdmaTransfer set): a table of the set's physical buffers.
NTSTATUS tr_pcie_do_transfer_tdma(fdx* fdx, PULONG length, BOOLEAN from_card, ULONG timeout_ms);

// --- the DPC's side of a transfer (tr_pcie_chunk.cpp), called under DpcLock ---
// Flushes the finished chunk, maps and starts the next; FALSE when nothing is left.
BOOLEAN tav_pcie_map_next_chunk(fdx* fdx);
// Gives back the map registers or the scatter/gather list of the transfer; with `ok`
// the finished chunk is flushed and counted first.
void tr_pcie_release_mapping(fdx* fdx, BOOLEAN ok);
// The transfer step of the DPC: by TransferState, continue the transfer, or release its
// mapping and set TransferDoneEvent. Nothing once TransDone is set.
void tr_pcie_dpc_transfer(fdx* fdx);
// Enables the chunk-done interrupt while further chunks follow, disables it for the last.
void tr_pcie_set_chunk_interrupt(transport* tr, BOOLEAN more_chunks);

// --- descriptors (tr_pcie_desc.cpp) ---
// ADMA2 descriptors for one piece; FALSE when the table is full (nothing is dropped
// silently: the caller fails the transfer).
BOOLEAN tr_pcie_add_sg_tbl(transport* tr, ULONG pa, ULONG length, UCHAR attribute);
BOOLEAN tr_pcie_adma3_add_sg_tbl(transport* tr, ULONG pa, ULONG length, UCHAR attribute);
// One element of a transfer's scatter/gather list, appended to the ADMA3 chain while
// ADMA3 is active, else to the ADMA2 table; `last` ends the table. On kc42 no entry is
// longer than the parameter `max_len_sg_entry` (at least a page): longer elements are cut.
BOOLEAN tr_pcie_add_sg_element(transport* tr, ULONG pa, ULONG length, BOOLEAN last);
BOOLEAN tr_pcie_add_adma3_desc_header(transport* tr, ULONG type);
BOOLEAN tr_pcie_add_adma3_new_task(transport* tr, ULONG word0, ULONG word1, BOOLEAN first);
void tr_pcie_add_adma3_cmd(transport* tr, ULONG offset, UCHAR byte);
void tr_pcie_adma3_update_offset(transport* tr, ULONG n);
// Forgets a half-built table or chain.
void tr_pcie_reset_desc(transport* tr);
int tr_pcie_adma3_send_cmd(transport* tr, int card_type, ULONG timeout_ms);

// --- the bus-relations update (tr_bus_relations.cpp) ---
// Asks for one card-status pass of the I/O engine after an eject, a card release or reset
// and a return to D0. One work item serves every request made while it runs; the reader's
// request count is held until it ends, so removal waits for it. At or below
// DISPATCH_LEVEL.
void tr_schedule_update_bus_relations(fdx* fdx);

// --- the DMA bounce buffer (tr_pcie_bounce.cpp) ---
PVOID tr_pcie_alloc_dma_buf(cr* cr, ULONG length);
void tr_pcie_free_dma_buf(cr* cr, PVOID buffer);
