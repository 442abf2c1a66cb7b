// Reading and writing a field of the packed parameter record byte by byte, little-endian,
// so no field is ever accessed through a misaligned pointer.
#include "param_field.h"

void tav_param_store(Device_Parameters* paras, const tav_param_field& field, ULONG value)
{
    auto* bytes = reinterpret_cast<UCHAR*>(paras) + field.offset;
    for (UCHAR i = 0; i < field.width; ++i) {
        bytes[i] = i < sizeof(ULONG) ? static_cast<UCHAR>(value >> (8 * i)) : 0;
    }
}

ULONG tav_param_value32(const Device_Parameters* paras, const tav_param_field& field)
{
    const auto* bytes = reinterpret_cast<const UCHAR*>(paras) + field.offset;
    if (field.width == 1 && field.is_signed) {
        return static_cast<ULONG>(static_cast<LONG>(static_cast<signed char>(bytes[0])));
    }
    ULONG value = 0;
    for (UCHAR i = 0; i < field.width && i < sizeof(ULONG); ++i) {
        value |= static_cast<ULONG>(bytes[i]) << (8 * i);
    }
    return value;
}
