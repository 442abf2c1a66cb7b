// The UHS-II host of the kc41 family (kc41, kc41a, kc42, kc42a): the operations its
// tables put into the UHS-II slots of sd_ops_prot and ops. Results: 0, or 1 with the
// failure's location in the failure ring; the dormant exit may give -60.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;

// --- set-up (kc41_uhs2_setup.cpp) ---
int kc41_init_sd40_hw(cr* cr, card* card);
int kc41_init_sd40_hw_m(cr* cr, card* card);
int kc41_uninit_sd40_hw(cr* cr, card* card);
// The PHY test mode (sd40_ctl bit 11), run at every chip start: the PHY's test values, the
// block powered and clocked with its link stopped. 0, or 1 when the PHY did not take them.
int kc41_sd40_phy_test(cr* cr);
// kc41 with IC version 0: its UHS-II PHY registers do not read back.
bool kc41_early_ic(cr* cr);
// SD40_STATUS3 read after a failed link check, and the failure it shows traced.
UCHAR kc41_trace_status3_failure(cr* cr);
// The speed range back to A, on the host (0xE028 bits 7:6) and in the card's record.
void kc41_reset_speed_range(cr* cr, card* card);

// --- link operations (kc41_uhs2_link.cpp) ---
int kc41_process_sd40_dormant_state(card* card, int request, UCHAR payload);
int kc41_wait_dlsm_idle(cr* cr);
// The dormant cycle's chip-independent steps, shared with kc51. Entering: GO_DORMANT_STATE,
// the lanes stopped, for hibernate `cut_power` and the power-off delay, the DLSM check.
// Waking (after the chip restored power): the lanes started, the DLSM idle wait, then
// `after_idle` (may be null) and the error registers' check.
using sd40_cut_power = void (*)(cr* cr);
using sd40_after_idle = int (*)(cr* cr, card* card);
int kc41_enter_dormant(cr* cr, card* card, UCHAR payload, sd40_cut_power cut_power);
int kc41_wake_link(cr* cr, card* card, sd40_after_idle after_idle);
// The dormant slot's request: enter, leave, or (any other) a 5 ms pause.
struct kc41_dormant_steps {
    int (*enter)(cr* cr, card* card, UCHAR payload);
    int (*leave)(cr* cr, card* card);
};
int kc41_dormant_request(card* card, int request, UCHAR payload, const kc41_dormant_steps& steps);
// DEVICE_INIT with SD40_Dummy0 bit 7 set around it when `bracket`.
int kc41_dev_init_bracketed(card* card, bool bracket);
int kc41_sd40_set_power_control_mode(card* card, UCHAR mode);
int kc42_sd40_set_power_control_mode(card* card, UCHAR mode);
int kc41_sd40_take_dev_init_process(card* card);
int kc41_sd40_set_n_fcu(card* card, USHORT n_fcu);
int kc41_sd_stop_sequential(card* card, cr* cr);
int kc41_patch_TOSHIBA(cr* cr, card* card);
void kc41_switch_to_sdio(cr* cr);
