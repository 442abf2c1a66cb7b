// Which icon and which label Explorer shows for a child's drive: chosen by the reader's
// icon group, the card type the child shows and whether a card is present.
#pragma once

#include <nt/kernel.h>

#include "../frame/device_ext.h"

// Card type codes a child shows (ShownCardType); 6, 12 and above are invalid (0xFF: none).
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
};

// Characters of an icon or label text buffer, terminator included.
constexpr ULONG TAV_SHELL_TEXT_CHARS = 256;

// The icon resource text ("%SystemRoot%\sysWOW64\TvCRIcon.dll,<index>" or another form)
// for the child into `text` (TAV_SHELL_TEXT_CHARS). TRUE with the text, which may be
// empty in group 6; FALSE when the group, the card type or a missing icon file gives no icon.
BOOLEAN tav_get_icon_path(pdx* pdx, PWCHAR text);

// The drive label ("SD Card", "SDXC", "MSPro", ...) for the child into `text`
// (TAV_SHELL_TEXT_CHARS); FALSE when there is none.
BOOLEAN tav_get_label_path(pdx* pdx, PWCHAR text);
