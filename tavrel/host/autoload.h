// The chips' autoload space: registers 0xFF00..0xFF07 hold a header (bit 7 set, bits 6:0
// the number of 4-byte entries from 0xFF08), the relink time and the PCI subsystem
// identifiers, which the chip applies by itself after each link-up. These are the steps
// every chip's autoload writer shares.
#pragma once

#include <nt/kernel.h>

struct cr;

constexpr USHORT AUTOLOAD_HEADER = 0xFF00;
constexpr USHORT AUTOLOAD_ENTRIES = 0xFF08;
constexpr UCHAR AUTOLOAD_VALID = 0x80;

// Sets the configuration write enable (bit 31 of configuration dword 0x814); 0, or 1
// with a failure-ring entry.
int autoload_enable_cfg_write(cr* cr);
// Clears it again once the initialisation's configuration writes that need it are done
// (the chip's own autoload opens it for itself at each link-up); 0, or 1 with a
// failure-ring entry.
int autoload_close_cfg_write(cr* cr);
// 0xFF01..0xFF03 bit 0: `relink_time` >> 4 while auto delink is on, else 0.
void autoload_write_relink(cr* cr);
// 0xFF04..0xFF07: subsystem vendor identifier, then subsystem identifier, low bytes first.
void autoload_write_subsystem_ids(cr* cr);

// The chips with an efuse image (kc41a, kc42a, kc51): with the efuse path strapped (0xFE5E
// bit 1) the chip's `efuse_step` decides whether and how the image is copied, else a bare
// header and the subsystem identifiers; then the configuration write enable (its result
// unchecked) and the relink time.
constexpr USHORT AUTOLOAD_EFUSE_SEL = 0xFE5E;
constexpr UCHAR AUTOLOAD_EFUSE_PATH = 0x02;
void autoload_header_or_efuse(cr* cr, void (*efuse_step)(struct cr*));
