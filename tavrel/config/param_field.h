// One field of the parameter record as data: its name as traces and the text dump print
// it, its place and width in the packed record and its sign. Tables of these drive the
// registry loaders and the text dump, so a field is named once and its place comes from
// the record itself.
#pragma once

#include <nt/kernel.h>

#include <type_traits>

#include "device_parameters.h"

struct tav_param_field {
    PCSTR name;
    USHORT offset; // bytes from the start of the record
    UCHAR width;   // bytes: 1, 2, 4 or 8
    bool is_signed;
};

#define TAV_PARAM_FIELD(field)                                                                   \
    tav_param_field{#field, static_cast<USHORT>(offsetof(Device_Parameters, field)),                \
                    static_cast<UCHAR>(sizeof(Device_Parameters::field)),                           \
                    std::is_signed<decltype(Device_Parameters::field)>::value}

// Stores the low bits of `value` that fit the field (zero above bit 31 of a 64-bit field).
void tav_param_store(Device_Parameters* paras, const tav_param_field& field, ULONG value);

// The field widened to 32 bits as the traces and the text dump print it: a signed byte is
// sign-extended, anything else zero-extended; a 64-bit field gives its low 32 bits.
ULONG tav_param_value32(const Device_Parameters* paras, const tav_param_field& field);
