// The xD card class. No chip enables it: its operations refuse before any slot is read.
#pragma once

#include <nt/kernel.h>

struct card;
struct srb;

// xD block of a card; the core only allocates and frees it.
struct xd_card {
    ULONG zone_count;
};

int cr_xd_reset(card* card);
int cr_xd_disable(card* card);
int cr_xd_rw(srb* srb, card* card);
int cr_xd_cleanup(card* card);
int cr_xd_release(card* card);
