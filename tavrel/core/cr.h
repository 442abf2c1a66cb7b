// The card-reader chip context: identity, options, run state and power level, interrupt
// state, the chip's operation tables and the links to the card manager, the transport and
// the SCSI object. Built when the function device starts, released when it stops.
#pragma once

#include <nt/kernel.h>

#include "cr_set.h"
#include "failure_ring.h"
#include "option.h"

struct cm;
struct transport;
struct scsi;
struct fdx;

// Results of the core (0 is success).
constexpr int CR_FAIL_STEP = 1;       // failed read-back, failed step, bad class
constexpr int CR_PORT_TIMEOUT = 4;    // register port time-out
constexpr int CR_NO_DATA = 5;         // no memory or no data in a configuration sequence
constexpr int CR_NO_BUFFER = 10;      // no buffer (ping-pong) or failed clock batch
constexpr int CR_NOT_IMPLEMENTED = -1;
constexpr int CR_NO_MEMORY = -12;
constexpr int CR_WAIT_TIMEOUT = -60;

// Run states (tavx_stat).
enum tavx_state : LONG {
    TAVX_STAT_INIT = 0,
    TAVX_STAT_IDLE = 1,
    TAVX_STAT_RUN = 2,
    TAVX_STAT_SS = 3,
    TAVX_STAT_DELINK = 4,
    TAVX_STAT_SUSPEND = 5,
    TAVX_STAT_ABORT = 6,
    TAVX_STAT_DISCONNECT = 7,
};

// Power levels (pm_level).
constexpr USHORT PM_LEVEL_FULL_ON = 1;
constexpr USHORT PM_LEVEL_SAVING = 2;
constexpr USHORT PM_LEVEL_SAVING_MAX = 4;

// Bits of pm_event.
constexpr ULONG PM_EVENT_HOST_ASPM = 0;   // kc61b: the driver has enabled the host bridge's ASPM
constexpr ULONG PM_EVENT_RTD3 = 1;        // enter_rtd3: a runtime-D3 cycle runs (cr_power_cycle.h)
constexpr ULONG PM_EVENT_HOST_LED = 2;    // the host drives the LED
constexpr ULONG PM_EVENT_DELINK_1 = 3;    // auto-delink stages done
constexpr ULONG PM_EVENT_DELINK_2 = 4;
constexpr ULONG PM_EVENT_DELINK_3 = 5;

// Register work an interrupt asks for but cannot do at device level (the register port
// has no lock of its own and belongs to the thread holding the I/O token): the interrupt
// sets the bit, the next polling pass does the work (cr_run_deferred_interrupt_work).
constexpr LONG CR_DEFER_GPIO2_RECOVERY = 0x1; // kc51: the GPIO2 error interrupt
constexpr LONG CR_DEFER_SD_NO_CD = 0x2;       // an SD card seen without card detect
constexpr LONG CR_DEFER_L1_EXIT = 0x4;        // an interrupt woke the reader out of SS

// PHY values that the chip modules program (defaults from the generic options).
struct cr_phy_values {
    USHORT r00, r01, r02, r03, r05, r06, r07, r08, r19, r1a, r1d, r1e, r1e_l1ss_off, r82, r85, r87, r88, r90, r92,
        r82_patch;
};

struct cr {
    struct transport* tr;
    struct cm* cm;
    struct scsi* scsi;
    struct option option;
    ULONG reset_map;   // classes whose debounce finished with a card present
    ULONG release_map; // classes whose removal was seen
    ULONG exist_map;   // traced only
    LONG ss_counter;
    LONG idle_counter;
    PCSTR chip_name;
    USHORT vendor_id, device_id;
    USHORT sub_vendor_id, sub_id;
    UCHAR lun_count;
    ULONG lun_mode;
    LONG cur_class; // class last selected on CARD_SELECT; -1 before
    ULONG asic_code;
    UCHAR ic_version;
    UCHAR hw_option; // bit 7 of strap dword 0x814 after the chip's initialisation
    PUCHAR cmd_buf;
    PUCHAR cmd_buf_copy;
    ULONG int_reg;
    volatile LONG removed;    // per class: a removal is pending
    volatile LONG need_reset; // per class: an insertion is pending
    ULONGLONG last_active_ms;
    ULONG aspm_state;
    UCHAR host_aspm_val;
    LONG cur_clock;
    ULONG sdio_flags;    // bit 0: the SD protocol found an SDIO card
    ULONG sdio_switched; // the chip switched the slot to SDIO
    LONG ocp_event;
    UCHAR ocp_stat;
    UCHAR ocp_stat2; // kc51: its second OCP status register, latched beside ocp_stat
    volatile LONG tavx_stat;
    ULONG int_enable; // BIER value programmed by the chip's initialisation
    USHORT pm_level;
    trace_msg_ring trace_ring;
    PVOID extra;
    struct fdx* fdx;
    ULONG host_pcie_cap, dev_pcie_cap;
    UCHAR host_link_ctl2; // the parent bridge's Link Control 2 byte, read at initialisation
    const struct app_ops* app_ops;
    const struct sd_ops_prot* sd_ops_prot;
    const struct ms_ops_prot* ms_ops_prot;
    const struct xd_ops_prot* xd_ops_prot;
    const cr_ops* ops;
    const cr_pm_ops* pm_ops;
    cr_set_group group;
    cr_phy_values phy;
    UCHAR ocp_glitch, av12s_val, stb_lh_time, eidle_num;
    UCHAR support_sd40;
    volatile LONG pm_event;
    volatile LONG deferred_work; // CR_DEFER_* bits
    LONG polling_interval; // ms
    UCHAR adma3_active;
    UCHAR adma3_allowed;
    // ADMA3 chain requests of the SD road: bit 0 a CMD12 is owed at the head of the next
    // chain, bit 1 mark the next data descriptor; and CMD23 before the next data command.
    ULONG adma3_rw_flags;
    ULONG adma3_cmd23_pending;
    UCHAR parallel_cmd13;
    ULONG chip_word_a, chip_word_b; // set by the generic options, read by the chip modules
};

// --- chip context: record, bring-up and tear-down (cr.cpp, cr_bringup.cpp) ---
cr* cr_alloc(ULONG extra_size);
void cr_release(cr* cr);
int cr_init(cr* cr, const cr_set* set, transport* tr);
void tav_cr_bind_together(cr* cr, cm* cm, transport* tr, scsi* scsi);
void cr_init_options(cr* cr);
int cr_init_hw(cr* cr);
int cr_patch_dma(cr* cr);
// Takes the layout with one LUN per card class when the settings ask for it.
void cr_choose_lun_layout(cr* cr);
void cr_set_card_mask(cr* cr, ULONG mask);
void cr_set_capability(cr* cr, ULONG word);
int tav_cr_init_comm(fdx* fdx);
int tav_cr_uninit_comm(fdx* fdx);
void tav_option_set_bef_init_hw(fdx* fdx);
void tav_option_set_after_init_hw(fdx* fdx);
void cr_clear_first_load(cr* cr);

// Milliseconds on a clock that never goes back (debounce, delink and activity times).
ULONGLONG cr_now_ms();
