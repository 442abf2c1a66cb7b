// The xD card class: the card's xD block, the per-chip xD operation table (every card-level
// action is a chip hook; no chip of this driver fills the table, so the class operations
// refuse with -1 unless a chip module supplies one) and the class operations.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;
struct srb;
struct zone_entry;

constexpr ULONG XD_NO_OLD_BLOCK = 0xFFFFFFFF;
constexpr UCHAR XD_FLAG_KEEP_NEW = 0x01; // a failed page move keeps the new block out of the ring
constexpr UCHAR XD_FLAG_MARK_OLD = 0x02; // the old block is marked bad after its erase
constexpr UCHAR XD_FLAG_SMALL = 0x10;    // zone 0 has 512 physical and 500 logical blocks
constexpr ULONG XD_GIVEN_UP_MAX = 8;     // blocks given up by failed writes, kept until superseded

// The xD block of a card record, zeroed by every reset.
struct xd_card {
    UCHAR dev_code;
    UCHAR page_shift;
    UCHAR page_mask;
    UCHAR addr_cycles;
    USHORT rsv_block; // last reserved block at the start of zone 0; 0xFFFF: none
    UCHAR xd_flags;
    ULONG capacity;
    zone_entry* zone_tbl;
    ULONG zone_cnt;
    ULONG delay_old_blk;
    ULONG delay_new_blk;
    ULONG delay_log_blk;
    UCHAR delay_page_off;
    UCHAR delay_pending;
    ULONG xd_clock;
    // Blocks a failed write left on the card carrying their logical block (out of the ring,
    // not erased); each is superseded before the next write (xd_given_up.cpp).
    ULONG given_up[XD_GIVEN_UP_MAX];
    UCHAR given_up_cnt;
};

// The per-chip xD operation table, 23 slots by index.
struct xd_ops_prot {
    int (*xd_prepare_init)(cr*);                                                   // 0
    int (*xd_prepare_reset)(cr*, card*);                                           // 1
    int (*xd_reset_step)(cr*, card*);                                              // 2
    int (*xd_read_id_cmd)(cr*, card*, UCHAR command, PUCHAR buf, ULONG len);       // 3
    void (*unused4)();                                                             // 4
    int (*xd_read_spare)(cr*, card*, ULONG page_addr, PUCHAR buf, ULONG len);      // 5
    void (*unused6)();                                                             // 6
    int (*xd_post_id_init)(cr*, card*);                                            // 7
    int (*xd_set_timing)(cr*, card*, int timing);                                  // 8
    int (*xd_spare_blank)(const UCHAR* spare);                                     // 9
    USHORT (*xd_spare_log_blk)(const UCHAR* spare);                                // 10
    int (*xd_mark_bad)(cr*, card*, ULONG block);                                   // 11
    int (*xd_write_fresh_pages)(cr*, card*, ULONG block, USHORT index, UCHAR first, UCHAR end); // 12
    int (*xd_move_pages)(cr*, card*, ULONG old_blk, ULONG new_blk, UCHAR first, UCHAR end);     // 13
    int (*xd_mark_superseded)(cr*, card*, ULONG block);                            // 14
    void (*unused15)();                                                            // 15
    void (*unused16)();                                                            // 16
    int (*xd_erase)(cr*, card*, ULONG block);                                      // 17
    int (*xd_read_pages)(cr*, card*, srb*, ULONG block, ULONG logical, UCHAR first, UCHAR end, PUCHAR buf,
                         PULONG sg_index, PULONG offset);                          // 18
    int (*xd_write_pages)(cr*, card*, srb*, ULONG old_blk, ULONG new_blk, ULONG logical, UCHAR first, UCHAR end,
                          PUCHAR buf, PULONG sg_index, PULONG offset);             // 19
    int (*xd_disable)(cr*, card*);                                                 // 20
    int (*xd_cleanup)(cr*, card*);                                                 // 21
    int (*xd_release)(cr*, card*);                                                 // 22
};
static_assert(sizeof(xd_ops_prot) == 23 * sizeof(void*), "23 slots");
static_assert(offsetof(xd_ops_prot, xd_read_spare) == 5 * sizeof(void*) &&
                  offsetof(xd_ops_prot, xd_mark_superseded) == 14 * sizeof(void*) &&
                  offsetof(xd_ops_prot, xd_erase) == 17 * sizeof(void*) &&
                  offsetof(xd_ops_prot, xd_release) == 22 * sizeof(void*),
              "slot indexes");

int cr_xd_reset(card* card);
int cr_xd_disable(card* card);
int cr_xd_rw(srb* srb, card* card);
int cr_xd_cleanup(card* card);
int cr_xd_release(card* card);
void cr_xd_free_memory(card* card);
