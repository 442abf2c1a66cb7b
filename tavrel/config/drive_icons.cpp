// The shell's DriveIcons keys: writing, deleting and blanking them for the children.
#include "drive_icons.h"

#include "../core/cm.h"
#include "../core/cr.h"
#include "../frame/dispatch.h"
#include "../frame/kernel_helpers.h"
#include "../frame/partition_offset.h"
#include "../frame/trace.h"
#include "device_parameters.h"
#include "drive_icon_choice.h"
#include "drive_letter.h"
#include "friendly_name.h"
#include "registry.h"

namespace {

constexpr WCHAR drive_icons_root[] = NT_TEXT("\\REGISTRY\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\DriveIcons\\");
constexpr WCHAR icon_key[] = NT_TEXT("\\DefaultIcon");
constexpr WCHAR label_key[] = NT_TEXT("\\DefaultLabel");
constexpr WCHAR mounted_devices[] = NT_TEXT("\\REGISTRY\\Machine\\System\\MountedDevices");
constexpr WCHAR icon_library[] = NT_TEXT("TvCRIcon.dll");
constexpr WCHAR family_tag[] = NT_TEXT("TV");
constexpr WCHAR letter_value[] = NT_TEXT("\\DosDevices\\A:");
// Index of the drive letter in letter_value: the two backslashes and "DosDevices" take positions 0
// to 11.
constexpr ULONG letter_at = 12;
// Size in bytes, not characters. The longest path is 80 characters of root, the letter, 13 of
// label_key and the terminator: 95 characters or 190 bytes. A longer root or key name needs a
// larger block.
constexpr ULONG path_block = 192;
constexpr ULONG letters = 26;

constexpr ULONG icon_read_tag = NT_TAG("ID12");
constexpr ULONG label_delete_tag = NT_TAG("LD12");
constexpr ULONG icon_write_tag = NT_TAG("IS12");
constexpr ULONG label_write_tag = NT_TAG("LS12");

enum class key_op { set, get, remove };

// "...\DriveIcons\<letter>\DefaultIcon" (or DefaultLabel) in a pool block, then the primitive;
// `caller` names the public routine in its entry and exit lines.
BOOLEAN on_key(PCSTR caller, WCHAR letter, PCWSTR which, ULONG tag, key_op op, PWCHAR text)
{
    TAV_TRACE_ENTRY_SILENT(caller);
    // Paged pool restricts callers to an IRQL below DISPATCH_LEVEL. The block must be freed with
    // the same tag, which is why the tag is passed in.
    auto* path = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, path_block, tag));
    if (path == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "Can't allocate for RegPath\n");
        TAV_TRACE_EXIT_SILENT(caller, FALSE);
        return FALSE;
    }
    const WCHAR one[2] = {letter, 0};
    // The chain stops at the first failure, so a truncated path never reaches the registry
    // primitives, where a removal could hit the wrong key.
    BOOLEAN result = NT_SUCCESS(RtlStringCbCopyW(path, path_block, drive_icons_root)) &&
                     NT_SUCCESS(RtlStringCbCatW(path, path_block, one)) &&
                     NT_SUCCESS(RtlStringCbCatW(path, path_block, which));
    if (result) {
        switch (op) {
        case key_op::set:
            result = tav_set_reg_str(path, NT_TEXT(""), text);
            break;
        case key_op::get:
            result = tav_get_reg_str(path, NT_TEXT(""), text, TAV_SHELL_TEXT_CHARS);
            break;
        case key_op::remove:
            result = tav_delete_key(path);
            break;
        }
    }
    ExFreePoolWithTag(path, tag);
    TAV_TRACE_EXIT_SILENT(caller, result);
    return result;
}

// Whether `text` occurs in the first `chars` characters of `data` (exact case).
bool contains(PCWSTR data, ULONG chars, PCWSTR text)
{
    ULONG n = 0;
    while (text[n] != 0) {
        ++n;
    }
    // Testing n <= chars first keeps the unsigned chars - n from wrapping when the data is shorter
    // than the text. With 12 characters of data and a 12-character text, just position 0 is tried.
    for (ULONG i = 0; n <= chars && i <= chars - n; ++i) {
        if (tav_wcs_equal_n(data + i, text, LONG(n))) {
            return true;
        }
    }
    return false;
}

// Marks the letters whose icon text names our icon library, whichever device holds the letter now.
void tav_locate_drive_with_icon(BOOLEAN (&marked)[letters])
{
    WCHAR text[TAV_SHELL_TEXT_CHARS];
    for (ULONG i = 0; i < letters; ++i) {
        // The search covers the whole buffer, so leftovers from the previous letter could
        // otherwise produce a false match.
        RtlZeroMemory(text, sizeof(text));
        marked[i] = tav_get_drive_icon(WCHAR('A' + i), text) && contains(text, TAV_SHELL_TEXT_CHARS, icon_library);
    }
}

// Decides which marked letters to blank from the device data that Windows stores for each letter.
// Entries it skips are not written, so the caller must pass blank filled with FALSE. If the key
// cannot be opened, nothing gets blanked.
void tav_locate_need_delete_icon_drive(const BOOLEAN (&marked)[letters], BOOLEAN (&blank)[letters], PCWSTR text)
{
    UNICODE_STRING path;
    HANDLE key;
    if (!tav_reg_path_string(mounted_devices, &path) || !NT_SUCCESS(tav_reg_open_key(NULL, &path, KEY_READ, FALSE, &key))) {
        TAV_TRACE(TAV_DBG_REG, "Can't open registry \n");
        return;
    }
    WCHAR name[sizeof(letter_value) / sizeof(WCHAR)];
    RtlCopyMemory(name, letter_value, sizeof(letter_value));
    for (ULONG i = 0; i < letters; ++i) {
        if (!marked[i]) {
            continue;
        }
        name[letter_at] = WCHAR('A' + i);
        PKEY_VALUE_PARTIAL_INFORMATION info;
        ULONG tag;
        const NTSTATUS status = tav_reg_query_value_block(key, name, &info, &tag);
        // Out of memory ends the scan and leaves the remaining letters alone; other failures, such
        // as a letter without a value, skip just that letter.
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            break;
        }
        if (!NT_SUCCESS(status)) {
            continue;
        }
        const auto* data = reinterpret_cast<PCWSTR>(info->Data);
        const ULONG chars = info->DataLength / sizeof(WCHAR);
        // A letter is kept just when its data contains the family tag and does not contain text.
        // Data of another device, without the tag, means the icon is a leftover on that letter.
        blank[i] = !contains(data, chars, family_tag) || contains(data, chars, text);
        ExFreePoolWithTag(info, tag);
    }
    ZwClose(key);
}

// Both the SD and the Memory Stick card must be found, whatever type is shown. The ready flag is
// then required just of the card matching an SD or Memory Stick type, so an xD type passes without
// it.
bool card_allows(fdx* f, const pdx* p)
{
    if (f->cr == NULL) {
        return false;
    }
    cm* cm = f->cr->cm;
    UCHAR sd_lun = 0, ms_lun = 0;
    if (cm->group.lun_mode != 0) {
        // The low four bits hold the SD LUN and the next four the Memory Stick LUN: a map of 0x10
        // gives SD on 0 and Memory Stick on 1. With lun_mode 0 both stay on LUN 0.
        sd_lun = UCHAR(cm->group.lun_map & 0xF);
        ms_lun = UCHAR((cm->group.lun_map >> 4) & 0xF);
    }
    const card* sd = cm_locate_card(cm, sd_lun);
    const card* ms = cm_locate_card(cm, ms_lun);
    const UCHAR type = p->ShownCardType;
    if (sd == NULL || ((type == TYPE_SD || type == TYPE_SDHC || type == TYPE_SDXC) && !card_test_flag(sd, CARD_READY))) {
        return false;
    }
    return ms != NULL && !((type == TYPE_MS || type == TYPE_MS_PRO) && !card_test_flag(ms, CARD_READY));
}

} // namespace

BOOLEAN tav_set_drive_icon(WCHAR letter, PCWSTR text)
{
    return on_key(__func__, letter, icon_key, icon_write_tag, key_op::set, const_cast<PWCHAR>(text));
}

BOOLEAN tav_set_drive_lable(WCHAR letter, PCWSTR text)
{
    return on_key(__func__, letter, label_key, label_write_tag, key_op::set, const_cast<PWCHAR>(text));
}

BOOLEAN tav_get_drive_icon(WCHAR letter, PWCHAR text)
{
    return on_key(__func__, letter, icon_key, icon_read_tag, key_op::get, text);
}

BOOLEAN tav_delete_drive_icon_key(WCHAR letter)
{
    return on_key(__func__, letter, icon_key, icon_read_tag, key_op::remove, NULL);
}

BOOLEAN tav_delete_drive_label_key(WCHAR letter)
{
    return on_key(__func__, letter, label_key, label_delete_tag, key_op::remove, NULL);
}

BOOLEAN tav_can_show_icon_label(pdx* pdx)
{
    if (pdx->ParentFdo == NULL) {
        return FALSE;
    }
    const fdx* f = tav_fdx(pdx->ParentFdo);
    // A child without a card qualifies just when the mac parameter is off.
    return f->CurrentPara->icon && f->DeviceState == Working && (pdx->CardLogicalExist || !f->CurrentPara->mac);
}

BOOLEAN tav_show_icon_label(pdx* pdx)
{
    if (pdx->ParentFdo == NULL) {
        return FALSE;
    }
    fdx* f = tav_fdx(pdx->ParentFdo);
    // The letter is looked up once and then kept in DriveName until tav_forget_drive_icon clears
    // it, so a changed letter is noticed after that call.
    if (pdx->DriveName[0] == 0) {
        WCHAR letter = 0;
        if (!tav_get_pdo_drive_ex(&letter, pdx->Self)) {
            TAV_TRACE(TAV_DBG_INFO, "In tav_show_icon_label tav_get_pdo_drive_ex fail,so quit\n");
            pdx->CardIconSettedSuccessfull = 0;
            return FALSE;
        }
        pdx->DriveName[0] = letter;
        pdx->DriveName[1] = 0;
    }
    BOOLEAN shown = FALSE;
    if (card_allows(f, pdx)) {
        WCHAR text[TAV_SHELL_TEXT_CHARS] = {};
        const BOOLEAN icon = tav_get_icon_path(pdx, text) && tav_set_drive_icon(pdx->DriveName[0], text);
        RtlZeroMemory(text, sizeof(text));
        // The label is tried even when the icon failed, so one key can be written without the
        // other. Success is recorded just when both were.
        const BOOLEAN label = tav_get_label_path(pdx, text) && tav_set_drive_lable(pdx->DriveName[0], text);
        shown = icon && label;
    }
    pdx->CardIconSettedSuccessfull = shown;
    return shown;
}

void tav_remove_all_our_icon_info(PCWSTR text)
{
    BOOLEAN marked[letters] = {};
    BOOLEAN blank[letters] = {};
    tav_locate_drive_with_icon(marked);
    // Needs the marks from the call before it, and both arrays must start out zeroed.
    tav_locate_need_delete_icon_drive(marked, blank, text);
    for (ULONG i = 0; i < letters; ++i) {
        if (blank[i]) {
            tav_set_drive_icon(WCHAR('A' + i), NT_TEXT(""));
            tav_set_drive_lable(WCHAR('A' + i), NT_TEXT(""));
        }
    }
}

void tav_forget_drive_icon(pdx* pdx)
{
    if (pdx->ParentFdo == NULL || !tav_fdx(pdx->ParentFdo)->CurrentPara->icon || pdx->DriveName[0] == 0) {
        return;
    }
    // Both deletions need the letter, so it is cleared afterwards. Their results are ignored: the
    // letter is forgotten even if a key could not be deleted.
    tav_delete_drive_icon_key(pdx->DriveName[0]);
    tav_delete_drive_label_key(pdx->DriveName[0]);
    pdx->DriveName[0] = 0;
    pdx->CardIconSettedSuccessfull = 0;
}

// The child must have a parent, since its extension is used for the lock. Callers here ensure it
// through tav_can_show_icon_label or through a completed tav_forget_drive_icon.
void tav_refresh_icon_label(PDEVICE_OBJECT child)
{
    pdx* p = tav_pdx(child);
    fdx* f = tav_fdx(p->ParentFdo);
    tav_get_pdo_disk_partition_offset(child);
    tav_lock_device(f);
    tav_show_icon_label(p);
    tav_unlock_device(f);
}

void tav_follow_new_link(PDEVICE_OBJECT child)
{
    pdx* p = tav_pdx(child);
    if (p->DriveName[0] == 0) {
        return;
    }
    tav_forget_drive_icon(p);
    // An empty letter shows that the forgetting really took place. It stays set when icons are
    // disabled or the parent is gone, and then no refresh follows. After a refresh the letter is
    // looked up anew.
    if (p->DriveName[0] == 0) {
        tav_refresh_icon_label(child);
    }
}

void tav_show_on_relations(pdx* pdx, bool target_relation)
{
    if (!tav_can_show_icon_label(pdx)) {
        return;
    }
    tav_refresh_icon_label(pdx->Self);
    if (target_relation) {
        const fdx* f = tav_fdx(pdx->ParentFdo);
        // The flag is set before the friendly name call so that it is in place when that call
        // runs. The name is set whether or not the icon was written.
        if (f->cr != NULL && f->cr->reset_map != 0) {
            pdx->AdjustFriendlyName = 1;
        }
        tav_set_pdo_friendlyname(pdx);
    }
}

void tav_forget_children_drive_icons(fdx* fdx)
{
    // The second bound keeps the index below TAV_MAX_CHILDREN even if LunCount is larger, and
    // slots without a child are skipped.
    for (UCHAR lun = 0; lun < fdx->LunCount && lun < TAV_MAX_CHILDREN; ++lun) {
        if (fdx->ChildPdo[lun] != NULL) {
            tav_forget_drive_icon(tav_pdx(fdx->ChildPdo[lun]));
        }
    }
}
