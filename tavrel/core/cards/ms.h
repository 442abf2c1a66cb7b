// What the core uses of the Memory Stick card protocol.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;
struct srb;

// Memory Stick block of a card: ms_type comes first (low byte 1 for the PRO family).
struct ms_card {
    USHORT ms_type;
};

// Class operations of the "ms" card class.
int ms_card_reset(card* card);
int ms_card_disable(card* card);
int ms_card_rw(srb* srb, card* card);
int ms_card_cleanup(card* card);
int ms_card_release(card* card);

// Switches the Memory Stick card off after an over-current; 0 or 1.
int ms_power_off_card3v3(cr* cr, card* card);
