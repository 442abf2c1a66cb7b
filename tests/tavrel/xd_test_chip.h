// A chip module for tests that turns the xD slot on: it fills the xD operation table with
// hooks that drive the xD NAND model (no chip model has xD registers), and a card-detect
// operation that answers for the xD class and hands the others to the chip's own.
//
// Spare bytes of a page as these hooks write them: byte 0 data status (0xFF), byte 1
// block status (0xFF good), bytes 2-3 the logical block within the zone (0xFFFF: none).
#pragma once

#include <hwsim/cards/xd_card.h>

#include "tavrel/core/cards/xd.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"
#include "tavrel/core/cr_events.h"
#include "tavrel/core/cr_set.h"

namespace xd_test_chip {

inline hwsim::cards::XdCard* g_card = nullptr;
inline unsigned g_timing = 0;
inline unsigned g_moves = 0; // page moves asked of the chip
inline const cr_ops* g_chip_ops = nullptr;
inline cr_ops g_ops{};

inline xd_card* xd(card* c) { return static_cast<xd_card*>(c->extra); }
inline uint32_t page_of(card* c, ULONG block, unsigned page) { return uint32_t(block << xd(c)->page_shift) + page; }

inline void spare_for(USHORT index, UCHAR spare[16])
{
    for (int i = 0; i < 16; i++)
        spare[i] = 0xFF;
    spare[2] = UCHAR(index >> 8);
    spare[3] = UCHAR(index);
}

inline int ok(bool b) { return b ? 0 : 1; }
inline int prepare_reset(cr*, card*) { return ok(g_card != nullptr && g_card->present); }
inline int reset_step(cr*, card*) { return 0; }
inline int read_id(cr*, card*, UCHAR command, PUCHAR buf, ULONG len)
{
    return ok(len >= 4 && g_card->read_id(command, g_timing, buf));
}
inline int read_spare(cr*, card*, ULONG page, PUCHAR buf, ULONG len)
{
    UCHAR spare[16];
    if (!g_card->read_spare(page, spare))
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
    g_timing = unsigned(timing);
    return 0;
}
inline int spare_blank(const UCHAR* spare) { return spare[2] == 0xFF && spare[3] == 0xFF && spare[0] == 0xFF; }
inline USHORT spare_log_blk(const UCHAR* spare) { return USHORT(spare[2] << 8 | spare[3]); }
inline int mark_bad(cr*, card* c, ULONG block)
{
    UCHAR spare[16], data[512];
    spare_for(0xFFFF, spare);
    spare[1] = 0;
    for (auto& d : data)
        d = 0xFF;
    return ok(g_card->program(page_of(c, block, 0), data, spare));
}
inline int write_fresh_pages(cr*, card* c, ULONG block, USHORT index, UCHAR first, UCHAR end)
{
    UCHAR spare[16], data[512];
    spare_for(index, spare);
    for (auto& d : data)
        d = 0xFF;
    for (UCHAR p = first; p < end; p++)
        if (!g_card->program(page_of(c, block, p), data, spare))
            return 1;
    return 0;
}
inline int move_pages(cr*, card* c, ULONG old_blk, ULONG new_blk, UCHAR first, UCHAR end)
{
    g_moves++;
    UCHAR spare[16], data[512];
    for (UCHAR p = first; p < end; p++)
        if (!g_card->read_page(page_of(c, old_blk, p), data, spare) ||
            !g_card->program(page_of(c, new_blk, p), data, spare))
            return 1;
    return 0;
}
inline int erase(cr*, card*, ULONG block) { return ok(g_card->erase(block)); }
inline int read_pages(cr*, card* c, srb*, ULONG block, ULONG, UCHAR first, UCHAR end, PUCHAR buf, PULONG, PULONG)
{
    UCHAR spare[16];
    for (UCHAR p = first; p < end; p++, buf += 512)
        if (!g_card->read_page(page_of(c, block, p), buf, spare))
            return 1;
    return 0;
}
inline int write_pages(cr*, card* c, srb*, ULONG, ULONG new_blk, ULONG logical, UCHAR first, UCHAR end, PUCHAR buf,
                       PULONG, PULONG)
{
    UCHAR spare[16];
    spare_for(USHORT(logical % 1000), spare);
    for (UCHAR p = first; p < end; p++, buf += 512)
        if (!g_card->program(page_of(c, new_blk, p), buf, spare))
            return 1;
    return 0;
}
inline int nothing(cr*, card*) { return 0; }
inline int detect(cr* cr, int cls)
{
    if (cls == CARD_CLASS_XD)
        return g_card != nullptr && g_card->present ? 0 : 1;
    return g_chip_ops != nullptr && g_chip_ops->detect_card != nullptr ? g_chip_ops->detect_card(cr, cls)
                                                                       : cr_common_detect_card(cr, cls);
}

inline const xd_ops_prot table = {
    nullptr,      prepare_reset, reset_step,   read_id,           nullptr,    read_spare, nullptr, post_id_init,
    set_timing,   spare_blank,   spare_log_blk, mark_bad,         write_fresh_pages, move_pages, nullptr, nullptr,
    nullptr,      erase,         read_pages,    write_pages,       nothing,    nothing,    nothing};

// Gives the chip context the xD table and the card-detect operation (call with the chip's
// lock held, before the first xD command).
inline void install(cr* cr, hwsim::cards::XdCard* card)
{
    g_card = card;
    g_moves = 0;
    g_chip_ops = cr->ops;
    g_ops = cr->ops != nullptr ? *cr->ops : cr_ops{};
    g_ops.detect_card = detect;
    cr->ops = &g_ops;
    cr->xd_ops_prot = &table;
}

} // namespace xd_test_chip
