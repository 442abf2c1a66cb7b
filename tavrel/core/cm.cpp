// The card manager: its card records, their lookups under the cm spin lock, the card
// flags and the readiness of a card as a sense type.
#include "cm.h"

#include "config/device_parameters.h"
#include "cr.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

void cm_lock(cm* cm) { KeAcquireSpinLock(&cm->lock, &cm->lock_irql); }
void cm_unlock(cm* cm) { KeReleaseSpinLock(&cm->lock, cm->lock_irql); }

// The card's LUN under the group's layout: LUN 0 for every class in the single-LUN layout;
// in layout 1 the class's nibble of the LUN map where it differs from the class's default.
void assign_lun(card* c, const cr_set_group* group)
{
    const UCHAR default_lun = tav_card_class[c->class_id].default_lun;
    const UCHAR nibble = UCHAR((group->lun_map >> (4 * c->class_id)) & 0xF);
    if (group->lun_mode == 0) {
        c->lun = 0;
    } else if (group->lun_mode == 1 && nibble != default_lun) {
        c->lun = nibble;
    } else {
        c->lun = default_lun;
        TAV_TRACE(TAV_DBG_CARD, "Keep the default lun setting\n");
    }
}

} // namespace

void cm_set_lun_mode(cm* cm, ULONG lun_mode)
{
    cm->group.lun_mode = lun_mode;
    CM_FOR_EACH_CARD(cm, c)
        assign_lun(c, &cm->group);
    cm->cur_card = nullptr;
}

cm* cm_alloc()
{
    auto* m = static_cast<cm*>(tav_alloc_pool_zeroed(sizeof(cm)));
    if (m != nullptr) {
        InitializeListHead(&m->cards);
        KeInitializeSpinLock(&m->lock);
    }
    return m;
}

card* card_alloc(ULONG extra_size)
{
    if (extra_size == 0) {
        DbgPrint("extra size is ZERO for card\n");
        return nullptr;
    }
    auto* c = static_cast<card*>(tav_alloc_pool_zeroed(sizeof(card)));
    if (c == nullptr) {
        DbgPrint("%s: ERROR on malloc for card\n", __func__);
        return nullptr;
    }
    c->extra = tav_alloc_pool_zeroed(LONG(extra_size));
    if (c->extra == nullptr) {
        DbgPrint("%s: ERROR on malloc for extra\n", __func__);
        tav_free_pool(c);
        return nullptr;
    }
    TAV_TRACE(TAV_DBG_CARD, "card=%p\n", c);
    TAV_TRACE(TAV_DBG_CARD, "card->extra=%p\n", c->extra);
    return c;
}

int card_init(card* card, cm* cm, const card_class* cls)
{
    if (cls->name == nullptr) {
        DbgPrint("Card name is not assigned, exit\n");
        return -1;
    }
    card->name = cls->name;
    card->class_id = cls->class_id;
    card->lun = cls->default_lun;
    card->reset = cls->reset;
    card->disable = cls->disable;
    card->rw = cls->rw;
    card->cleanup = cls->cleanup;
    card->release = cls->release;
    card->chip_hook = cls->chip_hook;
    card->free_memory = cls->free_memory;
    card->cm = cm;
    card->reset_attempts = cm->cr != nullptr && cm->cr->option.retry_time_reduce ? 1 : 5;
    return 0;
}

int cm_init(cm* cm, const cr_set_group* group)
{
    TAV_TRACE(TAV_DBG_CARD, "<--\n");
    InitializeListHead(&cm->cards);
    cm->group = *group;
    int count = 0;
    for (int i = 0; i < CARD_CLASS_TABLE_SIZE; i++) {
        if ((group->card_mask & (1u << i)) == 0)
            continue;
        const card_class& cls = tav_card_class[i];
        card* c = card_alloc(cls.extra_size);
        if (c == nullptr)
            return CR_NO_MEMORY;
        const int r = card_init(c, cm, &cls);
        if (r != 0) {
            tav_free_pool(c->extra);
            tav_free_pool(c);
            return r;
        }
        assign_lun(c, group);
        InsertTailList(&cm->cards, &c->link);
        count++;
    }
    TAV_TRACE(TAV_DBG_CARD, "Currently supported card num:%d\n", count);
    TAV_TRACE(TAV_DBG_CARD, "-->\n");
    return 0;
}

void cm_release(cm* cm)
{
    if (cm == nullptr)
        return;
    while (!IsListEmpty(&cm->cards)) {
        card* c = CONTAINING_RECORD(RemoveHeadList(&cm->cards), card, link);
        // A card still in use when the reader went (a surprise removal skips the
        // power-down's release) still holds its class's tables.
        if (c->free_memory != nullptr)
            c->free_memory(c);
        tav_free_pool(c->extra);
        tav_free_pool(c);
    }
    tav_free_pool(cm);
}

card* cm_get_card(cm* cm, int class_id)
{
    card* found = nullptr;
    cm_lock(cm);
    CM_FOR_EACH_CARD(cm, c) {
        if (c->class_id == class_id) {
            found = c;
            break;
        }
    }
    cm_unlock(cm);
    if (found != nullptr)
        TAV_TRACE(TAV_DBG_CARD, "match, card:%s with id=%d\n", found->name, class_id);
    return found;
}

card* cm_get_ready_card(cm* cm, int class_id)
{
    card* found = nullptr;
    cm_lock(cm);
    CM_FOR_EACH_CARD(cm, c) {
        if (c->class_id == class_id && (c->flags & CARD_READY)) {
            found = c;
            break;
        }
    }
    cm_unlock(cm);
    return found;
}

card* cm_locate_card(cm* cm, UCHAR lun)
{
    cm_lock(cm);
    card* cur = cm->cur_card;
    if (cur != nullptr && cur->lun == lun) {
        cm_unlock(cm);
        TAV_TRACE(TAV_DBG_CARD, "cm->cur_card is: %s, lun:%d\n", cur->name, lun);
        return cur;
    }
    card* found = nullptr;
    CM_FOR_EACH_CARD(cm, c) {
        if (c->lun == lun) {
            found = c;
            cm->cur_card = c;
            break;
        }
    }
    cm_unlock(cm);
    if (found == nullptr)
        TAV_TRACE(TAV_DBG_INTCTRL, "Card is not found to match lun: %d\n", lun);
    else
        TAV_TRACE(TAV_DBG_CARD, "match, card:%s with lun =%d\n", found->name, lun);
    return found;
}

int cm_get_ready_class_by_lun(cm* cm, UCHAR lun)
{
    int cls = -1;
    cm_lock(cm);
    CM_FOR_EACH_CARD(cm, c) {
        if (c->lun == lun && (c->flags & CARD_READY)) {
            cls = c->class_id;
            break;
        }
    }
    cm_unlock(cm);
    return cls;
}

int card_test_flag(const card* card, USHORT bits) { return card != nullptr && (card->flags & bits) != 0; }

// The flags change without a lock: the I/O token and the power paths keep the polling
// thread and the card protocols from running at once.
void card_set_flag(card* card, USHORT bits) { card->flags = USHORT(card->flags | bits); }

void card_clear_flag(card* card, USHORT bits) { card->flags = USHORT(card->flags & ~bits); }

int cm_lun_test_flag(cm* cm, UCHAR lun, USHORT bits) { return card_test_flag(cm_locate_card(cm, lun), bits); }

int cm_any_card_flag(cm* cm, USHORT bits)
{
    CM_FOR_EACH_CARD(cm, c) {
        if (c->flags & bits)
            return 1;
    }
    return 0;
}

int cm_lun_accessible(cm* cm, UCHAR lun) { return cm_lun_test_flag(cm, lun, CARD_ACCESSIBLE | CARD_READY); }

ULONG cm_lun_release_count(cm* cm, UCHAR lun)
{
    ULONG releases = 0;
    CM_FOR_EACH_CARD(cm, c) {
        if (c->lun == lun)
            releases += c->release_count;
    }
    return releases;
}

int check_card_readiness(card* card, ULONG checks, int direction)
{
    int sense = 0;
    // A removal the interrupt reported is handled by the next polling pass; until then the
    // card the flags describe is gone, and another card may already sit in the slot,
    // not yet identified.
    if ((checks & CHECK_PRESENT) &&
        (!((card->flags & CARD_ACCESSIBLE) || ((card->flags & CARD_READY) && card->capacity != 0)) ||
         tav_test_bit(ULONG(card->class_id), &card->cm->cr->removed)))
        sense = 2;
    TAV_TRACE(TAV_DBG_INTCTRL, "sense_type1 = 0x%x\n", sense);
    if ((checks & CHECK_UA) && (card->cm->cr->option.dev_flags & DEV_FLAG_UA_ONCE) && !(card->flags & CARD_UA_REPORTED)) {
        card_set_flag(card, CARD_UA_REPORTED);
        sense = 1;
    }
    // A medium the relay changed in place (forced erase, unlock, lock), or another card
    // found where no removal was seen, is reported once, whatever the insertion option
    // says, and only while the medium is there.
    if ((checks & CHECK_UA) && sense == 0 && (card->flags & CARD_MEDIUM_CHANGED)) {
        card_clear_flag(card, CARD_MEDIUM_CHANGED);
        sense = 1;
    }
    TAV_TRACE(TAV_DBG_INTCTRL, "sense_type2 = 0x%x\n", sense);
    if ((checks & CHECK_LOCKED_A) && (card->flags & CARD_LOCKED_A))
        sense = 16;
    TAV_TRACE(TAV_DBG_INTCTRL, "sense_type3 = 0x%x\n", sense);
    if ((checks & CHECK_LOCKED_B) && (card->flags & CARD_LOCKED_B))
        sense = 16;
    TAV_TRACE(TAV_DBG_INTCTRL, "sense_type4 = 0x%x\n", sense);
    if ((checks & CHECK_WP) && direction == DATA_TO_DEVICE && (card->flags & CARD_WP)) {
        TAV_TRACE(TAV_DBG_INTCTRL, "Write protected card!\n");
        sense = 5;
    }
    TAV_TRACE(TAV_DBG_INTCTRL, "sense_type5 = 0x%x\n", sense);
    return sense;
}

void do_remaining_work(card* card)
{
    if (card->cleanup != nullptr && card->cleanup(card) != 0)
        TAV_TRACE(TAV_DBG_CARD, "card:%s cleanup error\n", card->name);
}

void cm_do_remaining_work(cm* cm)
{
    CM_FOR_EACH_CARD(cm, c) {
        do_remaining_work(c);
    }
}

void cm_release_ready_cards(cm* cm)
{
    CM_FOR_EACH_CARD(cm, c) {
        if (!(c->flags & CARD_READY))
            continue;
        if (c->cleanup != nullptr)
            c->cleanup(c);
        if (c->release != nullptr)
            c->release(c);
        card_clear_flag(c, CARD_READY);
    }
}

int check_sd_speed_prior(ULONG word)
{
    for (int i = 0; i < 4; i++) {
        const UCHAR b = UCHAR(word >> (8 * i));
        if (b < 1 || b > 4)
            return 0;
    }
    return 1;
}
