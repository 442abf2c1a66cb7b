// The SD record: the SD card engine's state, one per reader, owned by fdo_pdx
// from AddDevice to removal. The engine itself fills the rest of its fields.
#pragma once

#include <nt/kernel.h>

#include "ext_settings.h"

struct fdo_pdx;

constexpr ULONG SD_FLAG_DMA_ALLOWED = 0x01; // read and write data may move by DMA

// LED states of a slot, read by the LED thread.
enum : UCHAR {
    LED_CARD_REMOVED = 0,
    LED_CARD_INIT = 1, // a card is in and not yet initialised
    LED_CARD_IO = 2,   // initialisation finished, with or without success
};

struct sd_host {
    fdo_pdx* pdx;
    PUCHAR ioaddr; // copy of the register window, set at start
    ULONG flags;   // SD_FLAG_*
    UCHAR card_inserted;
    UCHAR led_state;
    sd_settings ext;
};

// Creates the SD record of the function device and reads its settings.
NTSTATUS Sd__AddDevice(PDEVICE_OBJECT Fdo);
// Frees the SD record; the pointer in fdo_pdx is cleared.
void sd_free_record(fdo_pdx* pdx);
