// The card manager and its card records: one card per class the chip supports, each on
// its LUN, and the card that is current.
#pragma once

#include <nt/kernel.h>

#include "cr_set.h"

struct cr;
struct transport;
struct srb;

// Card flags.
constexpr USHORT CARD_INSERTED = 0x0001;
constexpr USHORT CARD_READY = 0x0002;
constexpr USHORT CARD_OVER_CURRENT = 0x0004;
constexpr USHORT CARD_EJECTED = 0x0008;
constexpr USHORT CARD_WP = 0x0010;
constexpr USHORT CARD_LOCKED_A = 0x0040;
constexpr USHORT CARD_LOCKED_B = 0x0080;
constexpr USHORT CARD_UA_REPORTED = 0x0100;
constexpr USHORT FAIL_RESET = 0x0200;
constexpr USHORT CARD_SKIP_RELEASE = 0x0400;
constexpr USHORT CARD_MEDIUM_CHANGED = 0x0800; // the medium changed under the disk: unit attention once
constexpr USHORT CARD_ACCESSIBLE = 0x2000;
constexpr USHORT FAIL_RW = 0x4000;

// Checks of check_card_readiness.
constexpr ULONG CHECK_PRESENT = 0x002;
constexpr ULONG CHECK_WP = 0x010;
constexpr ULONG CHECK_LOCKED_A = 0x040;
constexpr ULONG CHECK_LOCKED_B = 0x080;
constexpr ULONG CHECK_UA = 0x100;

// Data directions of an srb.
constexpr int DATA_TO_DEVICE = 1;
constexpr int DATA_FROM_DEVICE = 2;
constexpr int DATA_NONE = 3;

struct card {
    PCSTR name;
    LONG class_id;
    UCHAR lun;
    ULONGLONG capacity; // sectors
    volatile USHORT flags;
    LONG reset_attempts;
    LONG reset_attempt;
    LONG debounce_active;
    ULONGLONG debounce_start_ms;
    LONG rw_retry;
    LONG rw_attempt;
    // The sense type a class chose for the read or write that just failed (0: the core's
    // answer for the direction, 7 or 8); cleared before every attempt.
    LONG rw_sense;
    ULONG fallback_flags;
    ULONG fallback_flags2;
    LONG sd40_hd_failures;
    LONG sd40_fd_failures;
    LIST_ENTRY link;
    int (*reset)(card*);
    int (*rw)(srb*, card*);
    int (*cleanup)(card*);
    int (*release)(card*);
    int (*disable)(card*);
    ULONG (*chip_hook)(card*, ULONG class_bit);
    void (*free_memory)(card*);
    struct cm* cm;
    PVOID extra; // sd_card, ms_card or xd_card
    UCHAR interface_byte; // Memory Stick bus: 0x18 8-bit PRO, 0x10 4-bit, 0 serial
    UCHAR last_identity[16]; // SD: the CID of the last card identified in the slot (kept across releases)
    USHORT format_progress; // Memory Stick format progress, 0..0xFFFF
    ULONG release_count;    // times a card of this class was released after leaving the slot
};

struct cm {
    LIST_ENTRY cards; // in class order
    card* cur_card;
    KSPIN_LOCK lock;
    KIRQL lock_irql;
    struct cr* cr;
    transport* tr;
    cr_set_group group; // card mask and capability narrowed against the descriptor's
};

cm* cm_alloc();
int cm_init(cm* cm, const cr_set_group* group);
// Gives the cards their LUNs under LUN layout `lun_mode` (before any card is current).
void cm_set_lun_mode(cm* cm, ULONG lun_mode);
void cm_release(cm* cm);
card* card_alloc(ULONG extra_size);
int card_init(card* card, cm* cm, const card_class* cls);

card* cm_get_card(cm* cm, int class_id);
card* cm_get_ready_card(cm* cm, int class_id);
card* cm_locate_card(cm* cm, UCHAR lun);
int cm_get_ready_class_by_lun(cm* cm, UCHAR lun);

int card_test_flag(const card* card, USHORT bits);
void card_set_flag(card* card, USHORT bits);
void card_clear_flag(card* card, USHORT bits);
int cm_lun_test_flag(cm* cm, UCHAR lun, USHORT bits);
int cm_any_card_flag(cm* cm, USHORT bits);
int cm_lun_accessible(cm* cm, UCHAR lun);
// The releases of the LUN's cards after they left the slot, summed: it changes whenever a
// medium of the LUN is gone for good, whatever card is identified there next.
ULONG cm_lun_release_count(cm* cm, UCHAR lun);

// The card's state as a sense type (0: ready), for the checks asked.
int check_card_readiness(card* card, ULONG checks, int direction);
// Reads or writes through the card's class with its retries; 0 or a sense type.
int card_rw(srb* srb, card* card, ULONGLONG sector, ULONG count);
// For a class's read or write whose card step failed: the sense is "medium not present"
// when the card is gone by now, else `otherwise` (0: the core's sense of the direction).
void card_rw_step_failed(card* card, int otherwise);
// For a class's read or write that cannot build the card's block tables: the card is of
// no use until it is seated again, marked as an over-current cut marks it, not present.
void card_rw_card_unusable(card* card);

void do_remaining_work(card* card);
void cm_do_remaining_work(cm* cm);
void cm_release_ready_cards(cm* cm);
void eject_card(card* card);
int check_sd_speed_prior(ULONG word);

// Walks the card list; `fn` returns true to stop.
#define CM_FOR_EACH_CARD(cm, c)                                                                      \
    for (card* c = CONTAINING_RECORD((cm)->cards.Flink, card, link); &c->link != &(cm)->cards;       \
         c = CONTAINING_RECORD(c->link.Flink, card, link))
