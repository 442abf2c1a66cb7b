// The registry key of each chip's parameters, chosen by the reader's PCI device
// identifier alone (the vendor identifier is not compared), and the chip bit that selects
// the chip's list of values.
#pragma once

#include <nt/kernel.h>

// The driver's service key; every chip key lies below it.
#define TAV_SERVICE_KEY_PATH NT_TEXT("\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\TAVREL")

// One bit per parameter loader. kc61b and kc61 share one loader and one key.
enum tav_param_chip : ULONG {
    TAV_PARAM_KC31 = 0x001,
    TAV_PARAM_KC32 = 0x002,
    TAV_PARAM_KC31A = 0x004,
    TAV_PARAM_KC41 = 0x008,
    TAV_PARAM_KC41A = 0x010,
    TAV_PARAM_KC42 = 0x020,
    TAV_PARAM_KC42A = 0x040,
    TAV_PARAM_KC51 = 0x080,
    TAV_PARAM_KC53 = 0x100,
    TAV_PARAM_KC61 = 0x200,
    TAV_PARAM_ALL_CHIPS = 0x3FF,
};

struct tav_chip_key {
    USHORT device_id;
    ULONG chip;     // tav_param_chip
    PCSTR name;     // the key's name, as the parameter banner prints it
    PCWSTR path;    // absolute path of the key
};

// The key of a device identifier; the kc31 key for any identifier that is not a known chip.
const tav_chip_key* tav_find_chip_key(USHORT device_id);

// The absolute path of that key (a constant string).
PCWSTR tav_get_chip_key_path(USHORT device_id);
