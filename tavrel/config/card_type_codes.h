// The card type codes a child shows (ShownCardType): computed by the I/O engine from the
// card kind of a LUN's status, read by the icon, label and friendly-name choice.
#pragma once

#include <nt/kernel.h>

// 6 and 12 and above are invalid; TYPE_NONE is the code before any card status.
enum card_type_code : UCHAR {
    TYPE_CF = 0,
    TYPE_SM = 1,
    TYPE_SD = 2,
    TYPE_MS = 3,
    TYPE_XD = 4,
    TYPE_NAND = 5,
    TYPE_COMBO = 7,
    TYPE_MMC = 8,
    TYPE_MS_PRO = 9,
    TYPE_SDHC = 10,
    TYPE_SDXC = 11,
    TYPE_CODES = 12,
    TYPE_NONE = 0xFF,
};
