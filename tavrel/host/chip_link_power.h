// Steps of the power ladder that the kc31, kc32 and kc41 families share: the full-power
// level with the link out of ASPM first, the L1-off value of an active or idle link, and
// the SD engine's FIFO reset once the link left L1.
#pragma once

#include <nt/kernel.h>

struct cr;

// Full power, link first: ASPM off, then the power-down bits in `power_mask` cleared (none
// with 0), the active LTR latency and the active L1-off value, each through the chip's
// table.
void chip_pm_full_on(cr* cr, UCHAR power_mask);

// How a chip adjusts the L1-off value of `chip_set_l1off_cfg_sub_D0`.
struct chip_l1off {
    UCHAR no_card_bit;  // with LTR_L1SS_PWR_GATE_CHECK_CARD_EN: set without a card, cleared with one (0: none)
    bool uhs2_clears_3; // a seated card running UHS-II clears bit 3
};

// The L1 substate value of an active (1) or idle (0) link: the option's value where the
// matching ASPM L1 substate is enabled, else 0.
void chip_set_l1off_cfg_sub_D0(cr* cr, int active, const chip_l1off& l);

// The SD engine's asynchronous FIFO reset after ASPM went off, when an SD card is ready.
void chip_sd_fifo_reset(cr* cr);

// A ready card running UHS-II sleeps while the link is in ASPM: the dormant state, or
// hibernate when the card allows it and sd40_ctl bit 28 asks for it. An open stream ends
// first.
enum class uhs2_aspm_sleep { no_uhs2_card, asleep, failed };
struct card;
struct sd_card;
// The SD block of `sd` (the ready SD card, may be null) when it runs UHS-II, else null.
sd_card* chip_uhs2_ready(card* sd);
uhs2_aspm_sleep chip_uhs2_sleep_for_aspm(cr* cr, card* sd);
// Wakes the card `chip_uhs2_sleep_for_aspm` put to sleep: no_uhs2_card when `sd` is no
// ready UHS-II card, lost when its link did not wake cleanly (the caller finishes its own
// wake steps, then hands the card to `chip_uhs2_identify_again`).
enum class uhs2_aspm_wake { no_uhs2_card, awake, lost };
uhs2_aspm_wake chip_uhs2_wake_after_aspm(cr* cr, card* sd);
// A card whose link did not wake is not used as it stands: it is released and identified
// again at once.
void chip_uhs2_identify_again(cr* cr, card* sd);
