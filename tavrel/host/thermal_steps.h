// Three-step thermal throttling of the chips with a UHS-II host (kc42, kc42a): while the
// board's over-temperature input stays low, the SD card is re-identified first with the
// UHS-II bypass-current mark, then in UHS-II speed range A, and last as a UHS-I card with
// SDR104 barred (it comes up in SDR50); once the input has stayed high for the recovery
// time it is re-identified in its normal mode, UHS-II again where it had run UHS-II. With
// `thermal_direct_to_step3` (the default) only the last step exists. The sampling, the
// record and the release are those of the one-step throttling (thermal_sdr50.h).
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;

constexpr LONG THERMAL_STATE_BYPASS_CURRENT = 1;
constexpr LONG THERMAL_STATE_RANGE_A = 2;
constexpr LONG THERMAL_STATE_UHSI = 3;

// One check of the polling pass for the ready SD card (null: nothing) on the input
// `gpio` / `gpio_bit` (low = hot).
void thermal_steps_action(cr* cr, card* card, USHORT gpio, UCHAR gpio_bit);
