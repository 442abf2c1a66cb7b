// Which icon and which label Explorer shows for a child's drive: chosen by the reader's
// icon group, the card type the child shows and whether a card is present.
#pragma once

#include <nt/kernel.h>

#include "../frame/device_ext.h"
#include "card_type_codes.h"

// Characters of an icon or label text buffer, terminator included.
constexpr ULONG TAV_SHELL_TEXT_CHARS = 256;

// The icon resource text ("%SystemRoot%\sysWOW64\TvCRIcon.dll,<index>" or another form)
// for the child into `text` (TAV_SHELL_TEXT_CHARS). TRUE with the text, which may be
// empty in group 6; FALSE when the group, the card type or a missing icon file gives no icon.
BOOLEAN tav_get_icon_path(pdx* pdx, PWCHAR text);

// The drive label ("SD Card", "SDXC", "MSPro", ...) for the child into `text`
// (TAV_SHELL_TEXT_CHARS); FALSE when there is none.
BOOLEAN tav_get_label_path(pdx* pdx, PWCHAR text);
