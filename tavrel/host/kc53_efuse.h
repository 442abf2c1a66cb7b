// kc53's one-time efuse: the 13-byte image the chip's settings are kept in, byte reads,
// programming with read-back verification, and the copy of the strap bytes into the
// autoload registers and configuration 0x818..0x81E.
#pragma once

#include <cstddef>

#include <nt/kernel.h>

struct cr;

struct kc53_efuse_image {
    UCHAR header;         // bits 3:2 validity: 0 blank, 1 undefined, 2 or 3 valid
    UCHAR reserved;
    UCHAR sub_vendor[2];  // subsystem vendor identifier, low byte first
    UCHAR sub_id[2];      // subsystem identifier, low byte first
    UCHAR straps_724[4];  // configuration dword 0x724, low byte first
    UCHAR straps_814[3];  // configuration bytes 0x814..0x816
};
static_assert(sizeof(kc53_efuse_image) == 13, "kc53 efuse image");
static_assert(offsetof(kc53_efuse_image, sub_vendor) == 2 && offsetof(kc53_efuse_image, sub_id) == 4,
              "kc53 efuse image identifiers");
static_assert(offsetof(kc53_efuse_image, straps_724) == 6 && offsetof(kc53_efuse_image, straps_814) == 10,
              "kc53 efuse image straps");

constexpr UCHAR KC53_EFUSE_VALID = 0x08;   // header with validity 2
constexpr ULONG KC53_EFUSE_POLLS = 1024;

// One efuse byte; a busy bit that never clears or a failed read is a failure (1, with a
// failure-ring entry), never the data register's stale content.
int kc53_efuse_read(cr* cr, UCHAR index, UCHAR* value);
// Programs the image (identifiers from `cr`) with ASPM off, then reads every byte back:
// 0, or 1 when a byte stayed busy or reads back other than programmed.
int kc53_store_content_to_efuse(cr* cr, kc53_efuse_image* image);
// The strap bytes into registers 0xFF0C..0xFF12 and configuration 0x818..0x81E.
int kc53_store_content_to_reg(cr* cr, const kc53_efuse_image& image);
