// A chip module for tests that turns the xD slot on (no shipped chip does): it fills the
// xD operation table with hooks that reach the card through the test chip's xD slot
// (hwsim/kc/xd_slot.h: no xD register interface is known), detects xD insertion and
// removal from the slot's presence bit and change event (at the polling pass, and before
// every command to a card it identified, see `card_op`), marks a seated xD card for reset
// after every power-up of the chip (as the chip's own seated-card check does for its other
// slots), and keeps the chip's own card-detect operation (the kc41 family's answers the xD
// class from its class-2 presence register).
//
// `register_on_kc41` makes the kc41 descriptor of a loaded driver this chip (card mask
// with the xD bit, the xD table, the polling step, the power-up), before the reader starts: the whole
// road then runs, from insertion through the child disk to removal. `install` gives only a
// started chip context the xD table, for tests that call the class operations directly.
//
// Spare bytes of a page as these hooks write them: byte 0 data status (0xFF; 0x00 once the
// block is superseded), byte 1 block status (0xFF good), bytes 2-3 the logical block within
// the zone (0xFFFF: none).
#pragma once

#include <hwsim/kc/chip.h>
#include <hwsim/kc/xd_slot.h>
#include <ids/kc_chips.h>

#include <mutex>

#include "tavrel/core/cards/xd.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"
#include "tavrel/core/cr_events.h"
#include "tavrel/core/cr_regs.h"
#include "tavrel/core/cr_set.h"
#include "tavrel/core/cr_sets.h"
#include "tavrel/core/transport.h"
#include "tavrel/frame/kernel_helpers.h"
#include "tavrel/io/polling.h"

namespace xd_test_chip {

// The test chip's interrupt bits of its xD slot.
constexpr ULONG BIPR_XD_PRESENT = 1u << 18, BIPR_XD_CHANGE = 1u << 23;

inline hwsim::kc::XdSlot* g_slot = nullptr;
inline std::recursive_mutex* g_lock = nullptr; // the machine's lock the chip's state is under
inline unsigned g_moves = 0;                   // page moves asked of the chip
inline const cr_ops* g_chip_ops = nullptr;
inline cr_ops g_ops{};
inline const cr_pm_ops* g_chip_pm_ops = nullptr;
inline cr_pm_ops g_pm_ops{};

inline xd_card* xd(card* c) { return static_cast<xd_card*>(c->extra); }
inline uint32_t page_of(card* c, ULONG block, unsigned page) { return uint32_t(block << xd(c)->page_shift) + page; }

// The slot's card detect as BIPR shows it (not all ones): a change event (write one to
// clear) or a presence that disagrees with the card record starts a removal or a reset,
// as the core does for the other slots' change interrupts.
inline void take_slot_event(cr* cr, card* c, ULONG bipr)
{
    const bool present = bipr & BIPR_XD_PRESENT;
    const bool changed = bipr & BIPR_XD_CHANGE;
    if (changed)
        cr_host_write(cr, HOST_BIPR, BIPR_XD_CHANGE);
    const bool inserted = c->flags & CARD_INSERTED;
    if (inserted && (!present || changed)) {
        tav_set_bit(CARD_CLASS_XD, &cr->removed);
        tav_clear_bit(CARD_CLASS_XD, &cr->need_reset);
    }
    if (present && (changed || !inserted))
        tav_set_bit(CARD_CLASS_XD, &cr->need_reset);
}

// Whether the card an identified record describes may have left the slot since the last
// polling pass: a raw NAND card has no identity a command could check, so a card exchanged
// between two passes answers every command as the old one would, and a write through the
// old card's tables (or a pending write finished onto it) would land on the new card.
// Rule: before each command to an identified card the slot's change latch is read; a
// change found is taken as the polling pass takes it (removal and reset; the polling
// thread is woken for them, as a change interrupt wakes it) and the command fails as to a
// card that does not answer. A record not yet identified is the reset's, which the latch
// set by its own insertion must not stop. The latch is cleared as the change is taken, so
// the removal it started (the removed bit, until the polling pass releases the record)
// fails every later command too, as the core refuses new requests to a card marked
// removed: the commands after the first of a request (a lookup's next ring block, the
// mark of a block given up) would otherwise reach whatever card now sits in the slot.
inline bool slot_changed_under(card* c)
{
    if (!(c->flags & CARD_READY))
        return false;
    cr* cr = c->cm->cr;
    if (tav_test_bit(CARD_CLASS_XD, &cr->removed))
        return true;
    const ULONG bipr = cr_host_read(cr, HOST_BIPR);
    if (bipr == 0xFFFFFFFF || !(bipr & BIPR_XD_CHANGE))
        return false;
    take_slot_event(cr, c, bipr);
    cr_wakeup_polling_thread(cr);
    return true;
}

// Runs one slot operation and waits until the card is no longer busy with it.
template <typename F>
auto on_slot(F f)
{
    hwsim::Nanoseconds busy = 0;
    auto result = [&] {
        std::lock_guard<std::recursive_mutex> guard(*g_lock);
        auto r = f(*g_slot);
        busy = g_slot->busy_time();
        return r;
    }();
    if (busy != 0)
        tav_stall_us(ULONG((busy + 999) / 1000));
    return result;
}

// One slot operation on the card the record `c` describes (a bool one: false fails it);
// refused when the card may have been exchanged (slot_changed_under).
template <typename F>
bool card_op(card* c, F f)
{
    return !slot_changed_under(c) && on_slot(f);
}

inline void spare_for(USHORT index, UCHAR spare[16])
{
    for (int i = 0; i < 16; i++)
        spare[i] = 0xFF;
    spare[2] = UCHAR(index >> 8);
    spare[3] = UCHAR(index);
}

inline int ok(bool b) { return b ? 0 : 1; }
// The slot selected, its clock on and powered, as the class code's clock switch expects it.
inline int prepare_reset(cr* cr, card* c)
{
    if (cr_select_card(cr, c) != 0 || cr_enable_card_clk(cr, CARD_CLASS_XD) != 0 || cr_poweron_card(cr, CARD_CLASS_XD) != 0)
        return 1;
    tav_delay_ms(10);
    return ok(on_slot([](hwsim::kc::XdSlot& s) { return s.present(); }));
}
inline int reset_step(cr*, card*) { return 0; }
inline int read_id(cr*, card*, UCHAR command, PUCHAR buf, ULONG len)
{
    return ok(len >= 4 && on_slot([&](hwsim::kc::XdSlot& s) { return s.read_id(command, buf); }));
}
inline int read_spare(cr*, card* c, ULONG page, PUCHAR buf, ULONG len)
{
    UCHAR spare[16];
    if (!card_op(c, [&](hwsim::kc::XdSlot& s) { return s.read_spare(page, spare); }))
        return 1;
    for (ULONG i = 0; i < len && i < 16; i++)
        buf[i] = spare[i];
    return 0;
}
inline int post_id_init(cr*, card* c)
{
    xd(c)->xd_clock = 30;
    return 0;
}
inline int set_timing(cr*, card*, int timing)
{
    on_slot([&](hwsim::kc::XdSlot& s) {
        s.set_timing(unsigned(timing));
        return 0;
    });
    return 0;
}
inline int spare_blank(const UCHAR* spare) { return spare[2] == 0xFF && spare[3] == 0xFF && spare[0] == 0xFF; }
inline USHORT spare_log_blk(const UCHAR* spare) { return USHORT(spare[2] << 8 | spare[3]); }
inline int program(card* c, ULONG block, unsigned page, const UCHAR* data, const UCHAR* spare)
{
    return ok(card_op(c, [&](hwsim::kc::XdSlot& s) { return s.program(page_of(c, block, page), data, spare); }));
}
inline int mark_bad(cr*, card* c, ULONG block)
{
    UCHAR spare[16], data[512];
    spare_for(0xFFFF, spare);
    spare[1] = 0;
    for (auto& d : data)
        d = 0xFF;
    return program(c, block, 0, data, spare);
}
inline int write_fresh_pages(cr*, card* c, ULONG block, USHORT index, UCHAR first, UCHAR end)
{
    UCHAR spare[16], data[512];
    spare_for(index, spare);
    for (auto& d : data)
        d = 0xFF;
    for (UCHAR p = first; p < end; p++)
        if (program(c, block, p, data, spare) != 0)
            return 1;
    return 0;
}
inline int move_pages(cr*, card* c, ULONG old_blk, ULONG new_blk, UCHAR first, UCHAR end)
{
    g_moves++;
    UCHAR spare[16], data[512];
    for (UCHAR p = first; p < end; p++)
        if (!card_op(c, [&](hwsim::kc::XdSlot& s) { return s.read_page(page_of(c, old_blk, p), data, spare); }) ||
            program(c, new_blk, p, data, spare) != 0)
            return 1;
    return 0;
}
// The block's data superseded: its first page's data status cleared by a spare-only program.
inline int mark_superseded(cr*, card* c, ULONG block)
{
    UCHAR spare[16];
    spare_for(0xFFFF, spare);
    spare[0] = 0x00;
    return ok(card_op(c, [&](hwsim::kc::XdSlot& s) { return s.program_spare(page_of(c, block, 0), spare); }));
}
inline int erase(cr*, card* c, ULONG block)
{
    return ok(card_op(c, [&](hwsim::kc::XdSlot& s) { return s.erase(block); }));
}
inline int read_pages(cr*, card* c, srb*, ULONG block, ULONG, UCHAR first, UCHAR end, PUCHAR buf, PULONG, PULONG)
{
    UCHAR spare[16];
    for (UCHAR p = first; p < end; p++, buf += 512)
        if (!card_op(c, [&](hwsim::kc::XdSlot& s) { return s.read_page(page_of(c, block, p), buf, spare); }))
            return 1;
    return 0;
}
inline int write_pages(cr*, card* c, srb*, ULONG, ULONG new_blk, ULONG logical, UCHAR first, UCHAR end, PUCHAR buf,
                       PULONG, PULONG)
{
    UCHAR spare[16];
    spare_for(USHORT(logical % 1000), spare);
    for (UCHAR p = first; p < end; p++, buf += 512)
        if (program(c, new_blk, p, buf, spare) != 0)
            return 1;
    return 0;
}
inline int nothing(cr*, card*) { return 0; }
// The chip's polling step, then the xD slot's card detect (take_slot_event).
inline void polling_func(cr* cr)
{
    if (g_chip_ops != nullptr && g_chip_ops->polling_func != nullptr)
        g_chip_ops->polling_func(cr);
    card* c = cm_get_card(cr->cm, CARD_CLASS_XD);
    if (c == nullptr)
        return;
    const ULONG bipr = cr_host_read(cr, HOST_BIPR);
    if (bipr != 0xFFFFFFFF)
        take_slot_event(cr, c, bipr);
}

// The chip's check for seated cards at the end of its initialisation (start and every
// power-up) covers the xD slot as it covers the SD and Memory Stick slots: a card seated
// now is pending reset, not taken as removed. It lost power with the chip and the power-down
// released its record, which is still inserted: without this the polling step above would
// never reset it.
inline void check_card_in_init(cr* cr)
{
    if (cr->option.dev_flags & DEV_FLAG_IGNORE_CARD_INT)
        return;
    const ULONG bipr = cr_host_read(cr, HOST_BIPR);
    if (bipr == 0xFFFFFFFF || !(bipr & BIPR_XD_PRESENT))
        return;
    tav_set_bit(CARD_CLASS_XD, &cr->need_reset);
    tav_clear_bit(CARD_CLASS_XD, &cr->removed);
}
inline int after_pwron(cr* cr)
{
    const int result = g_chip_pm_ops->after_pwron(cr);
    if (result == 0)
        check_card_in_init(cr);
    return result;
}

inline const xd_ops_prot table = {
    nullptr,      prepare_reset, reset_step,   read_id,           nullptr,    read_spare, nullptr, post_id_init,
    set_timing,   spare_blank,   spare_log_blk, mark_bad,         write_fresh_pages, move_pages, mark_superseded,
    nullptr,      nullptr,      erase,         read_pages,    write_pages,       nothing,    nothing,    nothing};

inline void attach(hwsim::kc::Chip& chip, std::recursive_mutex& lock, const cr_ops* chip_ops,
                   const cr_pm_ops* chip_pm_ops)
{
    g_slot = chip.xd();
    g_lock = &lock;
    g_moves = 0;
    g_chip_ops = chip_ops;
    g_ops = chip_ops != nullptr ? *chip_ops : cr_ops{};
    g_chip_pm_ops = chip_pm_ops;
    g_pm_ops = chip_pm_ops != nullptr ? *chip_pm_ops : cr_pm_ops{};
    if (g_pm_ops.after_pwron != nullptr)
        g_pm_ops.after_pwron = after_pwron;
}

// Makes the loaded driver's kc41 descriptor the test chip (call after DriverEntry, before
// the reader starts; the descriptors are rebuilt at the next load).
inline void register_on_kc41(hwsim::kc::Chip& chip, std::recursive_mutex& lock)
{
    cr_set* set = tav_cr_sets_find(ids::KC41_DEVICE_ID, ids::KC_VENDOR_ID);
    attach(chip, lock, set->ops, set->pm_ops);
    g_ops.polling_func = polling_func;
    set->ops = &g_ops;
    set->pm_ops = &g_pm_ops;
    set->xd_ops_prot = &table;
    set->group.card_mask = UCHAR(set->group.card_mask | (1u << CARD_CLASS_XD));
}

// Gives a started chip context the xD table (call with the chip's lock held, before the
// first xD command).
inline void install(cr* cr, hwsim::kc::Chip& chip, std::recursive_mutex& lock)
{
    attach(chip, lock, cr->ops, cr->pm_ops);
    cr->ops = &g_ops;
    cr->pm_ops = &g_pm_ops;
    cr->xd_ops_prot = &table;
}

} // namespace xd_test_chip
