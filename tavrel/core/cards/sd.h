// What the core uses of the SD/MMC card protocol. The protocol's own issue completes the
// card record and the protocol table; the core reads only the first word of the record.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;
struct srb;

// SD/MMC block of a card: sd_type comes first (bit 0 MMC, bits 8..13 speed modes,
// bit 5 UHS-II, bit 15 SD Express).
struct sd_card {
    ULONG sd_type;
};

constexpr ULONG SD_TYPE_MMC = 0x0001;
constexpr ULONG SD_TYPE_SD_EXPRESS = 0x8000;

// Class operations of the "sd" card class.
int sd_card_reset(card* card);
int sd_card_disable(card* card);
int sd_card_rw(srb* srb, card* card);
int sd_card_cleanup(card* card);
int sd_card_release(card* card);
ULONG sd_card_chip_hook(card* card, ULONG class_bit);

// Switches the SD card off after an over-current; 0 or 1.
int sd_power_off_card3v3(cr* cr);
