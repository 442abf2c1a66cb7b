// The extra parameter values that the first start reads from the chip key, in the order
// they are read: each with the record field it fills, where its default comes from (a
// setting of the chip context that the chip's defaults filled) and the rule that turns the
// registry value into the field.
#pragma once

#include <nt/kernel.h>

#include "param_field.h"

enum class tav_extr_rule : UCHAR {
    plain,        // default: the setting; the field keeps the value's low bits
    low_byte,     // as plain, but the field keeps only the low 8 bits
    count_div32,  // default: the setting divided by 32 (the core multiplies it back)
    capability,   // default: bit `arg` of sd_capability; the field keeps the value
    card_support, // default: bit `arg` of card_spt_map
    support_mmc,  // default: SD supported and any MMC capability bit
    support_sd40, // default: SD supported and the UHS-II capability bit
    rtd3_mode,    // default: the setting; rtd3_en follows from the mode
    constant,     // default: `arg`
    ocp_glitch,   // default: the chip's glitch byte; the field keeps its low nibble
    sdvcc_glitch, // default: the low nibble of the field; replaces that nibble
    sdvio_glitch, // default: the chip's high nibble; ORed into the field's high nibble
    dev_flag,     // default: bit `arg` of dev_flags; the record's bit is set only for 1
    patch_flag,   // default: bit `arg` of patch_flags; the record's bit is set only for 1
    host_cfg,     // as plain, then the Device Guard rule
};

// Where a default is read: bytes from the start of the chip context and the setting's
// width (1, 2, 4 or 8). A width of 0 marks a default that is a constant or derived.
struct tav_extr_source {
    USHORT offset;
    UCHAR width;
};

struct tav_extr_value {
    PCWSTR value;         // registry value name (a REG_DWORD in the chip key)
    PCSTR name;           // the value name as traces print it
    tav_param_field field; // the field it fills (the flag and glitch values: the word they change)
    tav_extr_rule rule;
    tav_extr_source source;
    UCHAR arg; // bit number or constant, by rule
};

struct tav_extr_list {
    const tav_extr_value* values;
    ULONG count;
};

// The 209 values in reading order.
tav_extr_list tav_extr_param_list();
