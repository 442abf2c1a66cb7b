// The Memory Stick record: the Memory Stick engine's state, one per reader,
// owned by fdo_pdx from AddDevice to removal. The engine itself fills the rest
// of its fields.
#pragma once

#include <nt/kernel.h>

#include "ext_settings.h"

struct fdo_pdx;

constexpr ULONG MS_FLAG_DMA_ALLOWED = 0x01; // read and write data may move by DMA

struct ms {
    fdo_pdx* pdx;
    PUCHAR ioaddr; // copy of the register window, set at start
    ULONG flags;   // MS_FLAG_*
    UCHAR card_inserted;
    UCHAR suspend_card_inserted;
    UCHAR led_state;
    ms_settings ext;
};

// Creates the Memory Stick record of the function device and reads its settings.
NTSTATUS Ms__AddDevice(PDEVICE_OBJECT Fdo);
// Frees the Memory Stick record; the pointer in fdo_pdx is cleared.
void ms_free_record(fdo_pdx* pdx);
