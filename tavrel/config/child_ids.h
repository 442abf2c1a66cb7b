// The Plug and Play identifiers of the child (LUN) disks: device identifier per LUN,
// hardware and compatible identifiers, and the instance identifier that all children of
// one reader share.
#pragma once

#include <nt/kernel.h>

#include "../frame/device_ext.h"

// Children a reader can have: LUNs 0 to 7.
constexpr ULONG TAV_MAX_LUNS = 8;

// A constant multi-string and its size in bytes, the terminating empty string included.
struct tav_multi_string {
    PCWSTR text;
    ULONG bytes;
};

// "PCISTOR\Disk&Ven_TAVRD&Prod_KC05LUN<n>&Rev_1.00" for the child's LUN n; NULL for a
// LUN above 7.
PCWSTR tav_get_lun_device_id(const pdx* pdx);

// "TVPCIESTOR\GenDisk", "GenDisk".
tav_multi_string tav_get_child_hardware_ids();

// "SCSI\Disk".
tav_multi_string tav_get_child_compatible_ids();

// Characters of the instance identifier, its terminator included.
constexpr ULONG TAV_INSTANCE_ID_CHARS = 5;

// Writes the reader's InstanceNo as four decimal digits with leading zeros ("0012") and a
// terminator into `buffer` of `buffer_chars` characters; gives the digits written (4), or
// 0, writing nothing, when the buffer is shorter than TAV_INSTANCE_ID_CHARS.
ULONG tav_print_inst_no(PWSTR buffer, ULONG buffer_chars, const fdx* fdx);
