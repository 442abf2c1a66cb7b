// The Memory Stick card protocol (PRO, PRO-HG and XC): the card's Memory Stick block, the
// per-chip Memory Stick operation table and the protocol's entry points. The core calls
// the class operations and the SCSI relays, the chips fill the table and call the slot
// power-off; everything else stays inside the ms_ files.
//
// Results: 0 success, 1 a failed step (its location is in the failure ring), 10 a missing
// or short buffer or no DMA buffer, 4 a DMA time-out of a data transfer, -1 a class
// operation the chip does not support.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;
struct srb;
struct option;

// --- ms_type ---
constexpr USHORT MS_TYPE_PRO = 0x0001;      // low byte 1: the PRO family; 0: legacy
constexpr USHORT MS_TYPE_PRO_MASK = 0x00FF;
constexpr USHORT MS_TYPE_LEGACY_4BIT = 0x0100;
constexpr USHORT MS_TYPE_8BIT = 0x0200;     // switched to the 8-bit bus
constexpr USHORT MS_TYPE_8BIT_CAP = 0x0400; // offers the 8-bit bus and the reset asked for it
constexpr USHORT MS_TYPE_XC = 0x0800;

// card->interface_byte: the bus the reset chose (0: serial).
constexpr UCHAR MS_INTERFACE_8BIT = 0x18;
constexpr UCHAR MS_INTERFACE_4BIT = 0x10;

// --- err_code ---
constexpr UCHAR MS_ERR_CRC = 0x80;
constexpr UCHAR MS_ERR_TIMEOUT = 0x40;
constexpr UCHAR MS_ERR_NO_CARD = 0x20;
constexpr UCHAR MS_ERR_CMDNK = 0x08;
constexpr UCHAR MS_ERR_READ = 0x04;
constexpr UCHAR MS_ERR_WRITE = 0x02;

// seq_state: the PRO read/write command left open on the card.
constexpr UCHAR MS_SEQ_NONE = 0;
constexpr UCHAR MS_SEQ_OPEN = 1;
constexpr UCHAR MS_SEQ_OPEN_2K = 2;

// format_state
constexpr ULONG MS_FORMAT_IDLE = 0;
constexpr ULONG MS_FORMAT_FAILED = 1;
constexpr ULONG MS_FORMAT_RUNNING = 2;

constexpr ULONG MS_SYS_INFO_LEN = 96;
constexpr ULONG MS_ID_INFO_LEN = 16;
constexpr ULONG MS_MODEL_NAME_LEN = 48;

// The Memory Stick block of a card record: zeroed by every reset.
struct ms_card {
    USHORT ms_type; // first: the core reads it
    UCHAR page_shift;
    UCHAR page_mask;
    USHORT block_cnt;
    USHORT boot_block;
    UCHAR legacy_allowed;
    UCHAR bus8_failed;
    UCHAR err_code;
    PVOID zone_tbl;
    ULONG segment_cnt;
    ULONG format_running;
    ULONG format_state;
    USHORT progress;
    UCHAR sys_info[MS_SYS_INFO_LEN];
    UCHAR id_info[MS_ID_INFO_LEN];
    UCHAR model_name[MS_MODEL_NAME_LEN];
    UCHAR update_fail;
    UCHAR seq_state;
    ULONG seq_dir;
    ULONG seq_lba;
    USHORT seq_cnt;
    ULONG seq_total;
    ULONG ms_clock;
    UCHAR mg_chg_data[16];
    UCHAR icv_sector;
    ULONG mg_auth;
};

// The per-chip Memory Stick operation table, 29 slots by index; an empty slot runs the
// protocol's default. Slots 13, 14, 15, 17 and 18 serve legacy Memory Stick cards only.
struct ms_ops_prot {
    int (*prepare_init)(cr*, card*);                                                      // 0
    int (*prepare_reset)(cr*, card*);                                                     // 1
    int (*transfer_tpc)(cr*, card*, UCHAR mode, UCHAR tpc, UCHAR count, UCHAR cfg);        // 2
    int (*set_host_4bit_bus)(cr*);                                                        // 3
    int (*set_host_bus_timing)(cr*);                                                      // 4
    int (*write_bytes)(cr*, card*, UCHAR tpc, UCHAR count, UCHAR cfg, const UCHAR* buf, ULONG len); // 5
    int (*read_bytes)(cr*, card*, UCHAR tpc, UCHAR count, UCHAR cfg, PUCHAR buf, ULONG len); // 6
    int (*transfer_data)(cr*, card*, UCHAR mode, UCHAR tpc, USHORT sectors, UCHAR cfg, int mode_2k, int sg,
                         PVOID buf, ULONG len);                                           // 7
    int (*clear_error)(cr*);                                                              // 8
    int (*read_ppbuf)(cr*, PUCHAR buf, ULONG offset, ULONG count);                        // 9
    int (*set_host_8bit_bus)(cr*);                                                        // 10
    int (*set_init_para)(cr*, card*);                                                     // 11
    int (*get_trans_cfg)(cr*, UCHAR* value);                                              // 12
    int (*read_sysinfo)(cr*, card*);                                                      // 13
    int (*read_block_contents)(cr*, card*, ULONG block, PUCHAR buf);                      // 14
    int (*switch_intf_mode_4bit)(cr*, card*);                                             // 15
    int (*auto_tune_clock)(cr*, card*);                                                   // 16
    int (*read_page_data)(cr*, card*, srb*, UCHAR cfg, PUCHAR buf);                       // 17
    int (*write_page_data)(cr*, card*, srb*, PUCHAR buf);                                 // 18
    void (*poll_format_progress)(cr*, card*);                                             // 19
    int (*disable)(cr*, card*);                                                           // 20
    int (*cleanup_work)(cr*, card*);                                                      // 21
    int (*release)(cr*, card*);                                                           // 22
    int (*reset)(cr*, card*);                                                             // 23
    void (*unused24)();                                                                   // 24
    void (*unused25)();                                                                   // 25
    int (*pull_ctrl_enable)(cr*);                                                         // 26
    int (*pull_ctrl_disable)(cr*);                                                        // 27
    int (*rw)(cr*, card*, srb*, ULONG sector, USHORT count);                              // 28
};
static_assert(sizeof(ms_ops_prot) == 29 * sizeof(void*), "29 slots");
static_assert(offsetof(ms_ops_prot, poll_format_progress) == 19 * sizeof(void*) &&
                  offsetof(ms_ops_prot, pull_ctrl_enable) == 26 * sizeof(void*) &&
                  offsetof(ms_ops_prot, rw) == 28 * sizeof(void*),
              "slot indexes");

// --- class operations (ms_card_class.cpp) ---
int ms_card_reset(card* card);
int ms_card_disable(card* card);
int ms_card_rw(srb* srb, card* card);
int ms_card_cleanup(card* card);
int ms_card_release(card* card);
void ms_card_free_memory(card* card);

// --- shared with the core and the chips ---
ms_card* ms_block(card* card);
cr* ms_cr(card* card);
// Switches the Memory Stick slot off (clock, pulls, outputs, power); 0 or 1.
int ms_power_off_card3v3(cr* cr, card* card);
int ms_comm_pull_ctl_enable(cr* cr);
int ms_comm_release(cr* cr, card* card);
int ms_comm_cleanup_work(cr* cr, card* card);
int ms_comm_set_init_para(cr* cr, card* card);
// The default prepare-reset: the reset state cleared, the slot off, 250 ms, clock, pulls,
// power, 150 ms, over-current check, the engine's initial registers, the clock choice. A
// chip may run its own steps right before the power-on and after the over-current check
// (either may be null).
int ms_comm_prepare_reset(cr* cr, card* card, void (*before_power)(struct cr*), void (*after_check)(struct cr*));
// The format step of the polling thread.
void ms_poll_format_progress(cr* cr, card* card);
// A format started on the card is still running (the SCSI layer answers not ready).
bool ms_format_in_progress(const card* card);
// The card's identity bytes for the card-status pass; NULL for another class.
const UCHAR* ms_card_identity(const card* card);

// --- SCSI relays ---
int ms_format_cmnd(card* card, srb* srb);
int ms_get_information(card* card, srb* srb);
void ms_mode_sense(card* card, UCHAR opcode, UCHAR lun, PUCHAR buffer, ULONG length);
int mg_report_key(cr* cr, srb* srb);
int mg_send_key(cr* cr, srb* srb);
