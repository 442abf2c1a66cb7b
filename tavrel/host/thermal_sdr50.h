// One-step thermal throttling: a board may wire an over-temperature signal to a chip
// GPIO input. While the input stays low longer than the configured time and the SD card
// runs SDR104, the card is re-identified without SDR104 (it comes up in SDR50); once the
// input has stayed high longer than the recovery time, it is re-identified again with
// SDR104 allowed. The chip's polling hook runs one check per polling pass.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;

constexpr LONG THERMAL_STATE_NORMAL = 0;
constexpr LONG THERMAL_STATE_SDR50 = 1;

// sd_speed_marks: bit 0 the present card has run UHS-II; bit 8 bars SDR104 for the next
// identification.
constexpr USHORT SD_SPEED_MARK_UHS2_DONE = 0x0001;
constexpr USHORT SD_SPEED_MARK_NO_SDR104 = 0x0100;

// The chip-private block behind cr->extra on the chips with thermal throttling.
struct thermal_extra {
    UCHAR last_level;            // last sampled input bit, masked (0 or the bit's value)
    USHORT sd_speed_marks;
    LONG thermal_state;
    ULONGLONG level_change_time; // ms of system time when the level last changed; 0: none yet
};
static_assert(offsetof(thermal_extra, last_level) == 0, "thermal_extra layout");
static_assert(offsetof(thermal_extra, sd_speed_marks) == 2, "thermal_extra layout");
static_assert(offsetof(thermal_extra, thermal_state) == 4, "thermal_extra layout");
static_assert(offsetof(thermal_extra, level_change_time) == 8, "thermal_extra layout");
// The chip descriptors allocate 16 bytes for the block of these chips.
static_assert(sizeof(thermal_extra) == 16, "thermal_extra size");

thermal_extra* thermal_block(cr* cr);

// At chip initialisation with `thermal_sensor_en`: state NORMAL with no time stamp, the
// LED handed to the host and switched off, and the input's current level as the last
// level. `gpio` / `gpio_bit` name the input.
void thermal_seed(cr* cr, USHORT gpio, UCHAR gpio_bit);
// thermal_seed, with the GPIO input enabled first (0xFF79 bit 3) as these chips need.
void thermal_sdr50_init(cr* cr, USHORT gpio, UCHAR gpio_bit);
// One sample of the input for the polling pass: the masked level, with the time stamp
// renewed when the level changed (or none was taken yet); *elapsed receives the ms since.
UCHAR thermal_sample(cr* cr, USHORT gpio, UCHAR gpio_bit, ULONGLONG* elapsed);
// The card is re-identified only in RUN, where it is powered and clocked: from any other
// state this wakes the reader and returns true, and the next qualifying pass acts.
bool thermal_woken_to_run(cr* cr);
// When the card leaves with `thermal_sensor_en`: back to NORMAL, no time stamp, no bar.
void thermal_sdr50_release(cr* cr);
// One check of the polling pass for the ready SD card (null: nothing).
void thermal_sdr50_action(cr* cr, card* card, USHORT gpio, UCHAR gpio_bit);
// The polling hook of the chips with this throttling (kc31a, kc32, kc53): the thermal
// check for the ready SD card on the input at 0xFC1F bit 2, then the over-current
// sampling every pass runs.
void thermal_sdr50_polling_func(cr* cr);
