// The reader's interrupt: service routines (line and message) and the DPC that finishes,
// continues or fails a DMA transfer and wakes the reader and the parked polling thread.
#pragma once

#include <nt/kernel.h>

struct fdx;

// Bits of the bus interrupt pending register (BIPR) that belong to transfers.
constexpr ULONG BIPR_TRANSFER_ERROR = 0x01000000;  // bit 24
constexpr ULONG BIPR_TRANSFER_FAIL = 0x10000000;   // bit 28
constexpr ULONG BIPR_TRANSFER_DONE = 0x20000000;   // bit 29
constexpr ULONG BIPR_CHUNK_DONE = 0x40000000;      // bit 30
constexpr ULONG BIPR_ADMA3_ERROR = 0x00000004;     // bit 2 (kc51)
constexpr ULONG BIPR_TRANSFER_BITS = BIPR_TRANSFER_ERROR | BIPR_TRANSFER_FAIL | BIPR_TRANSFER_DONE | BIPR_CHUNK_DONE;
constexpr ULONG BIPR_CARD_CHANGE_BITS = 0x0E000000;
constexpr ULONG BIPR_OCP_BIT = 0x00400000;

BOOLEAN NTAPI tav_pcie_driver_based_isr(PKINTERRUPT interrupt, PVOID context);
BOOLEAN NTAPI tav_pcie_driver_based_msi_isr(PKINTERRUPT interrupt, PVOID context, ULONG message_id);
// The core's pre-handling: 0 when the interrupt is the reader's, 1 otherwise.
int tav_pcie_isr_read_status(fdx* fdx);
VOID NTAPI tav_pcie_driver_based_dpc_for_isr(PKDPC dpc, PDEVICE_OBJECT device, PIRP irp, PVOID context);
