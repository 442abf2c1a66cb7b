// Setting up the data of a READ(10) or WRITE(10) for the card engines:
// programmed I/O, or DMA through the ADMA table or mapped chunks; and the
// internal stop request of a continuous transfer.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

constexpr ULONG ADMA_TABLE_ENTRIES = ADMA_TABLE_SIZE / 8; // 576

// One ADMA table entry.
struct adma_entry {
    ULONG pages;   // 4 KiB pages the element touches (16-bit count)
    ULONG address; // low 32 bits of its bus address
};
static_assert(sizeof(adma_entry) == 8, "adma_entry layout");
static_assert(offsetof(adma_entry, address) == 4, "adma_entry layout");
static_assert(ADMA_TABLE_ENTRIES == 576, "the ADMA table holds 576 entries");

// Pages of 4 KiB that [address, address + length) touches.
USHORT Scsi_DmaPageCount(ULONG address, ULONG length);

// Describes the request in scsi_io and starts its mapping (DISPATCH_LEVEL);
// the SCSI thread is woken when the data is ready to move.
NTSTATUS Scsi_StartRwIo(fdo_pdx* pdx, PIRP Irp, PSCSI_REQUEST_BLOCK Srb);
// Mapped path: the engine finished a chunk and more of the transfer remains.
bool Scsi_DmaHasNextChunk(fdo_pdx* pdx);
// DPC of the mapped path: maps the next chunk.
void Scsi_DmaNextChunk(fdo_pdx* pdx);
// The ADMA path moves at most 576 pages per table: the next piece of a longer
// transfer is mapped by the SCSI thread (PASSIVE_LEVEL; it waits for the
// mapping). FALSE when the mapping failed.
BOOLEAN Scsi_AdmaMapNextPiece(fdo_pdx* pdx);
// Gives the DMA resources of the transfer back (DISPATCH_LEVEL).
void Scsi_DmaRelease(fdo_pdx* pdx);
// Sends the internal stop request (SRB tag 0xC3) to the function device.
NTSTATUS Scsi_SendStopContinueRw(PDEVICE_OBJECT Fdo);
