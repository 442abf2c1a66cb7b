// The icon and label tables of the drive icons.
#include "drive_icon_choice.h"

#include "../core/cards/sd.h"
#include "../core/cm.h"
#include "../core/cr.h"
#include "../frame/dispatch.h"
#include "../frame/trace.h"
#include "device_parameters.h"
#include "registry.h"

namespace {

// Filler for code 6, whose label is NULL as well. indexed_icon rejects that code through
// valid_code before it reads either icon table, so this value does not end up in an icon text.
constexpr UCHAR NO_INDEX = 0xFF;

// Icon indexes in the icon library: present and absent card, by card type code.
struct icon_pair {
    UCHAR present, absent;
};
// Entries follow the same code order as labels, so the tables must change together. MMC and the
// three SD codes share the pair {4, 5} here, and MSPro shares {6, 7} with Memory Stick.
constexpr icon_pair group1_icons[TYPE_CODES] = {
    {0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}, {NO_INDEX, NO_INDEX}, {12, 13}, {4, 5}, {6, 7}, {4, 5}, {4, 5},
};
// Here MMC and MSPro have present icons of their own, 28 and 27, and share just the absent ones:
// 24 with SD and 18 with Memory Stick.
constexpr icon_pair group2_icons[TYPE_CODES] = {
    {14, 16}, {25, 26}, {23, 24}, {17, 18}, {29, 15}, {21, 22}, {NO_INDEX, NO_INDEX}, {19, 20}, {28, 24}, {27, 18},
    {23, 24}, {23, 24},
};
// Group 5 is group 2 with its own xD icons.
constexpr icon_pair group5_xd_icon = {48, 49};

// A NULL entry also makes the code invalid for the indexed icons, because valid_code tests this
// table.
constexpr PCWSTR labels[TYPE_CODES] = {
    NT_TEXT("Compact Flash"), NT_TEXT("Smart Media"), NT_TEXT("SD Card"), NT_TEXT("Memory Stick"),
    NT_TEXT("xD Picture"),    NT_TEXT("NandFlash"),   NULL,               NT_TEXT("Combo Socket"),
    NT_TEXT("MMC Card"),      NT_TEXT("MSPro"),       NT_TEXT("SD Card"), NT_TEXT("SD Card"),
};

constexpr UCHAR GROUP_INDEXED_1 = 1, GROUP_INDEXED_2 = 2, GROUP_TWO_LUN = 3, GROUP_SDXC = 4, GROUP_OTHER_XD = 5,
                GROUP_MS_ONLY = 6;

constexpr WCHAR icon_library[] = NT_TEXT("TvCRIcon.dll");
constexpr WCHAR icon_folder[] = NT_TEXT("sysWOW64");
constexpr UCHAR ms_library_index = 33;
constexpr WCHAR shell32_file[] = NT_TEXT("\\SystemRoot\\system32\\shell32.dll");
constexpr WCHAR vlmsico_file[] = NT_TEXT("\\SystemRoot\\vlmsico.dll");
constexpr LONG vista_level = 5; // OsLevel 5 or less: Windows Vista or later

// SDHC and SDXC are told apart at 32 GiB.
constexpr ULONGLONG SDHC_MAX_SECTORS = 0x4000000;
constexpr ULONG CAPACITY_HIGH = 0x6; // capacity_type: SDHC/SDXC
constexpr UCHAR SDHC_INDEX = 50, SDXC_INDEX = 51;

struct choice_inputs {
    fdx* f;
    card* c;
    UCHAR group;
    UCHAR code; // TYPE_CODES and above: invalid
    bool present;
};

// The range test must come first: ShownCardType is copied in unchecked and could otherwise index
// past the end of labels.
bool valid_code(UCHAR code) { return code < TYPE_CODES && labels[code] != NULL; }
bool sd_code(UCHAR code) { return code == TYPE_SD || code == TYPE_SDHC || code == TYPE_SDXC; }
// The two-LUN group treats MMC as SD. sd_capacity_class and the group 6 labels use the narrower
// sd_code, so an MMC card there keeps its table label.
bool sd_like_code(UCHAR code) { return sd_code(code) || code == TYPE_MMC; }
bool ms_code(UCHAR code) { return code == TYPE_MS || code == TYPE_MS_PRO; }

// Collects everything the choice depends on. A true result means that f, f->cr and c are all
// non-null, and the functions taking choice_inputs rely on that without testing again. The card
// type is not validated here.
bool locate(pdx* p, choice_inputs* in)
{
    if (p->ParentFdo == NULL) {
        return false;
    }
    in->f = tav_fdx(p->ParentFdo);
    in->c = in->f->cr != NULL ? cm_locate_card(in->f->cr->cm, p->LunNo) : NULL;
    if (in->c == NULL) {
        TAV_TRACE(TAV_DBG_INFO, "-><- cm_locate_card Lun %d return NULL \n", p->LunNo);
        return false;
    }
    in->group = UCHAR(in->f->CurrentPara->iconGroup);
    in->code = p->ShownCardType;
    in->present = p->CardLogicalExist != 0;
    return true;
}

// Group 4 with a present SD card: 1 for SDHC, 2 for SDXC, 0 for a standard-capacity card.
int sd_capacity_class(const choice_inputs& in)
{
    // The class test guards the cast below: extra is read as sd_card just for cards of the SD
    // class. An absent card gives 0, so its slot keeps the ordinary table icon and label.
    if (in.group != GROUP_SDXC || !in.present || !sd_code(in.code) || in.c->class_id != CARD_CLASS_SD ||
        in.c->extra == NULL) {
        return 0;
    }
    const auto* sd = static_cast<const sd_card*>(in.c->extra);
    if ((sd->sd_type & SD_TYPE_MMC) || !(sd->capacity_type & CAPACITY_HIGH)) {
        return 0;
    }
    // Capacity is compared in 512-byte sectors: 0x4000000 * 512 is exactly 32 GiB and still counts
    // as SDHC, while one sector more gives SDXC.
    return in.c->capacity <= SDHC_MAX_SECTORS ? 1 : 2;
}

// The buffer must hold TAV_SHELL_TEXT_CHARS characters, whatever the caller passes, and the Cb
// routine wants that size in bytes. A text that does not fit gives FALSE. Formats write %% so that
// %SystemRoot% stays unexpanded in the result.
BOOLEAN format_text(PWCHAR text, PCWSTR format, ...)
{
    va_list args;
    va_start(args, format);
    const NTSTATUS status = RtlStringCbVPrintfW(text, TAV_SHELL_TEXT_CHARS * sizeof(WCHAR), format, args);
    va_end(args);
    return NT_SUCCESS(status);
}

BOOLEAN indexed_icon(const choice_inputs& in, PWCHAR text)
{
    if (!valid_code(in.code)) {
        if (in.present) {
            TAV_TRACE(TAV_DBG_ERROR, "Unknown card type %i for exist card\n", in.code);
        } else {
            TAV_TRACE(TAV_DBG_ERROR, "Unknown card type %i for unexist card\n", in.code);
        }
        return FALSE;
    }
    // Groups 2, 4 and 5 all read the second table. For example, a present card of code 2 in group
    // 2 gives index 23, and an absent xD card in group 5 is then switched to 49.
    icon_pair pair = in.group == GROUP_INDEXED_1 ? group1_icons[in.code] : group2_icons[in.code];
    if (in.group == GROUP_OTHER_XD && in.code == TYPE_XD) {
        pair = group5_xd_icon;
    }
    UCHAR index = in.present ? pair.present : pair.absent;
    const int sd_class = sd_capacity_class(in);
    // Capacity overrides the table index, so in group 4 a present 64 GiB SDXC card gets 51 instead
    // of 23.
    if (sd_class != 0) {
        index = sd_class == 1 ? SDHC_INDEX : SDXC_INDEX;
    }
    return format_text(text, NT_TEXT("%%SystemRoot%%\\sysWOW64\\%ws,%i"), icon_library, index);
}

BOOLEAN ms_library_icon(PWCHAR text)
{
    return format_text(text, NT_TEXT("%%SystemRoot%%\\%ws\\%ws,%i"), icon_folder, icon_library, ms_library_index);
}

// Chooses by card family and Windows version instead of by table, and ignores whether a card is
// present. SD types get no icon of their own on Vista or later, while Memory Stick types get the
// one from the icon library there.
BOOLEAN two_lun_icon(const choice_inputs& in, PWCHAR text)
{
    if (in.f->cr->lun_mode == 0) {
        TAV_TRACE(TAV_DBG_INFO, "<- tav_get_icon_path return 0 for 1-lun for Velmar 2-lun group\n");
        return FALSE;
    }
    const bool vista = in.f->OsLevel <= vista_level;
    if (sd_like_code(in.code)) {
        if (vista) {
            return FALSE;
        }
        // The existence test needs a kernel path, while the text handed to the shell carries the
        // environment variable form.
        if (!tav_file_exist(shell32_file)) {
            TAV_TRACE(TAV_DBG_INFO, "Velmar 2-lun group,no shell32.dll,so use default for ms\n");
            return FALSE;
        }
        return format_text(text, NT_TEXT("%%SystemRoot%%\\%ws\\shell32.dll,193"), icon_folder);
    }
    if (ms_code(in.code)) {
        if (vista) {
            return ms_library_icon(text);
        }
        if (!tav_file_exist(vlmsico_file)) {
            TAV_TRACE(TAV_DBG_INFO, "Velmar 2-lun group,no vlmsico.dll,so use default for ms\n");
            return FALSE;
        }
        return format_text(text, NT_TEXT("%%SystemRoot%%\\vlmsico.dll,%d"), 1);
    }
    TAV_TRACE(TAV_DBG_INFO, "Unknown card type %i, icongroup %d\n", in.code, in.group);
    return FALSE;
}

} // namespace

BOOLEAN tav_get_icon_path(pdx* pdx, PWCHAR text)
{
    choice_inputs in;
    if (!locate(pdx, &in)) {
        return FALSE;
    }
    // Clearing the text first means that the paths which give no icon leave an empty string, not
    // stale characters.
    text[0] = 0;
    switch (in.group) {
    case GROUP_INDEXED_1:
    case GROUP_INDEXED_2:
    case GROUP_SDXC:
    case GROUP_OTHER_XD:
        return indexed_icon(in, text);
    case GROUP_TWO_LUN:
        return two_lun_icon(in, text);
    case GROUP_MS_ONLY:
        // In this group other card types still succeed, with the empty text. tav_show_icon_label
        // then writes that text and can report the drive as shown.
        if (ms_code(in.code)) {
            return ms_library_icon(text);
        }
        TAV_TRACE(TAV_DBG_INFO, "Unknown card type %i, icongroup %d\n", in.code, in.group);
        return TRUE; // the empty text: the drive shows the system's own icon
    default:
        return FALSE;
    }
}

BOOLEAN tav_get_label_path(pdx* pdx, PWCHAR text)
{
    choice_inputs in;
    if (!locate(pdx, &in)) {
        return FALSE;
    }
    text[0] = 0;
    // The table label is the starting value and the groups below override it. A group without a
    // case keeps it, so such a group can have a label although tav_get_icon_path gives it no icon.
    PCWSTR label = valid_code(in.code) ? labels[in.code] : NULL;
    switch (in.group) {
    case GROUP_TWO_LUN:
        if (in.f->cr->lun_mode == 0) {
            TAV_TRACE(TAV_DBG_INFO, "<- tav_get_label_path return 0 for 1-lun for Velmar 2-lun group\n");
            return FALSE;
        }
        // Replaces the table label completely: an xD card, for instance, ends up with NULL here
        // although the table has a name for it.
        label = sd_like_code(in.code) ? NT_TEXT("SD") : ms_code(in.code) ? NT_TEXT("Memory Stick") : NULL;
        if (label == NULL) {
            TAV_TRACE(TAV_DBG_INFO, "Unknown card type %i, icongroup %d\n", in.code, in.group);
        }
        break;
    case GROUP_SDXC:
        if (const int sd_class = sd_capacity_class(in)) {
            label = sd_class == 1 ? NT_TEXT("SDHC") : NT_TEXT("SDXC");
        }
        break;
    case GROUP_OTHER_XD:
        if (in.code == TYPE_XD) {
            label = NT_TEXT("Other Card");
        }
        break;
    case GROUP_MS_ONLY:
        // Memory Stick itself needs no case because its table label is already the wanted one;
        // just MSPro and the SD types are renamed.
        if (sd_code(in.code)) {
            label = NT_TEXT("SD");
        } else if (in.code == TYPE_MS_PRO) {
            label = NT_TEXT("Memory Stick");
        }
        break;
    default:
        break;
    }
    if (label == NULL) {
        // The two-LUN case has already traced its unknown type, so a second message is avoided.
        if (in.group != GROUP_TWO_LUN) {
            if (in.present) {
                TAV_TRACE(TAV_DBG_REG, "Unknown card type %i for exist card\n", in.code);
            } else {
                TAV_TRACE(TAV_DBG_INFO, "Unknown card type %i for unexist card\n", in.code);
            }
        }
        return FALSE;
    }
    return NT_SUCCESS(RtlStringCbCopyW(text, TAV_SHELL_TEXT_CHARS * sizeof(WCHAR), label));
}
