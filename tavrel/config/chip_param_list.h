// The values that the per-chip loaders read at AddDevice, in the order they read them:
// each with the record field it fills, its default, the chips whose loader reads it and the
// bounds some chips put on it.
#pragma once

#include <nt/kernel.h>

#include "chip_keys.h"
#include "param_field.h"

struct tav_param_value {
    PCWSTR value; // registry value name (a REG_DWORD in the chip key)
    tav_param_field field;
    ULONG dflt;
    ULONG chips = TAV_PARAM_ALL_CHIPS; // loaders that read it
    ULONG other_chips = 0;             // chips whose default is other_dflt instead
    ULONG other_dflt = 0;
    ULONG limit_chips = 0; // chips that keep the field within min..max after loading
    ULONG min = 0;
    ULONG max = 0xFFFFFFFF;
    ULONG unit = 1; // every chip keeps the field a multiple of this after loading (rounded down)
};

struct tav_param_list {
    const tav_param_value* values;
    ULONG count;
};

// The list every chip loader walks; each loader takes the entries that name its chip.
tav_param_list tav_chip_param_list();
