/*
 * Ties a child disk to its drive letter and keeps the shell's icon and label keys for that letter
 * in step with the card in the slot. A letter is found by comparing the data stored under
 * MountedDevices with the child's own identity, either when a drive link is created or in a scan
 * from A to Z. It is then kept in the parent's DriveLetter entry for the child's LUN. The
 * functions that write or delete a disk's DriveIcons subkeys read that entry, so they fail until a
 * letter has been recorded. A separate sweep works on the registry alone and removes keys by the
 * icon file they name.
 */
#include "icon.h"

#include "general.h"
#include "../pnp/pnp_pdo.h"
#include "registry.h"
#include "trace.h"

namespace {

constexpr WCHAR MOUNTED_DEVICES[] = NT_TEXT("\\REGISTRY\\Machine\\System\\MountedDevices");
constexpr WCHAR DRIVE_ICONS[] =
    NT_TEXT("\\REGISTRY\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\DriveIcons");
constexpr WCHAR DEFAULT_ICON[] = NT_TEXT("\\DefaultIcon");
constexpr WCHAR DEFAULT_LABEL[] = NT_TEXT("\\DefaultLabel");
constexpr WCHAR DOS_DEVICES[] = NT_TEXT("\\DosDevices\\");
// Characters before the letter, without the terminating zero: two backslashes and the ten of
// "DosDevices".
constexpr ULONG DOS_DEVICES_CHARS = 12;
constexpr WCHAR PRE_VISTA_PREFIX[] = NT_TEXT("\\??\\STORAGE#RemovableMedia#");
constexpr ULONG PRE_VISTA_PREFIX_CHARS = 27;
constexpr WCHAR MOUNT_ID_PREFIX[] = NT_TEXT("_??_");
constexpr WCHAR LINK_PREFIX[] = NT_TEXT("\\??\\");
// Holds for both LINK_PREFIX and MOUNT_ID_PREFIX; the matching below relies on the two being
// equally long.
constexpr ULONG LINK_PREFIX_CHARS = 4;
constexpr WCHAR ICON_LIBRARY[] = NT_TEXT("OvPciIco.icl");
constexpr WCHAR ENUM_PREFIX[] = NT_TEXT("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\");
// The longest path built here, DRIVE_ICONS (79 characters) with a letter and "\DefaultLabel",
// takes 95 characters with its zero.
constexpr ULONG KEY_PATH_CHARS = 128;

// Exact comparison, so case matters. RtlCompareMemory returns the number of leading bytes that
// agree, and the texts are equal when that is the full length.
bool same_chars(const WCHAR* a, const WCHAR* b, ULONG chars)
{
    return RtlCompareMemory(a, b, chars * sizeof(WCHAR)) == chars * sizeof(WCHAR);
}

// "DriveIcons\X" with `tail` after it, in a 128-character buffer.
bool letter_key(WCHAR letter, PCWSTR tail, WCHAR (&path)[KEY_PATH_CHARS])
{
    return NT_SUCCESS(RtlStringCchPrintfW(path, KEY_PATH_CHARS, NT_TEXT("%ws\\%C%ws"), DRIVE_ICONS, letter, tail));
}

// "\DosDevices\X:", the value name of a letter in MountedDevices.
void letter_value_name(WCHAR letter, WCHAR (&name)[DOS_DEVICES_CHARS + 3])
{
    RtlCopyMemory(name, DOS_DEVICES, DOS_DEVICES_CHARS * sizeof(WCHAR));
    name[DOS_DEVICES_CHARS] = letter;
    name[DOS_DEVICES_CHARS + 1] = L':';
    name[DOS_DEVICES_CHARS + 2] = 0;
}

// The child's instance key path, in pool tagged "!ODP"; null when it cannot be built.
PWCHAR instance_key_path(pdo_pdx* child)
{
    if (!child->DeviceIdCopy.Buffer || !child->InstanceIdCopy.Buffer)
        return nullptr;
    // The string lengths are in bytes, hence the divisions. ARRAYSIZE already counts a terminating
    // zero; the added ones cover the backslash between the two ids and leave one character spare.
    const SIZE_T chars = ARRAYSIZE(ENUM_PREFIX) + child->DeviceIdCopy.Length / sizeof(WCHAR) + 1 +
                         child->InstanceIdCopy.Length / sizeof(WCHAR) + 1;
    PWCHAR path = static_cast<PWCHAR>(alloc_pool(chars * sizeof(WCHAR), PDO_PDX_TAG));
    if (path && !NT_SUCCESS(RtlStringCchPrintfW(path, chars, NT_TEXT("%ws%wZ\\%wZ"), ENUM_PREFIX, &child->DeviceIdCopy,
                                                &child->InstanceIdCopy))) {
        ExFreePoolWithTag(path, PDO_PDX_TAG);
        path = nullptr;
    }
    return path;
}

// On success the caller owns the string and gives it back with free_prefix; the path is released
// whether or not the value could be read.
NTSTATUS RegGetPdoParentIdPrefix(pdo_pdx* child, PWCHAR* prefix)
{
    *prefix = nullptr;
    PWCHAR path = instance_key_path(child);
    if (!path)
        return STATUS_UNSUCCESSFUL;
    const NTSTATUS status = RegGetKeyValueWString(nullptr, path, NT_TEXT("ParentIdPrefix"), prefix);
    ExFreePoolWithTag(path, PDO_PDX_TAG);
    return status;
}

size_t text_chars(PCWSTR text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

// `failed` arises just when the child's parent-id prefix is needed and cannot be read, which says
// nothing about whether the letter belongs to the child.
enum class match { no, yes, failed };

// Whether the MountedDevices data of a letter names this child: the removable
// media form of Windows before Vista with its parent-id prefix, or its disk
// interface in the mount manager's "_??_" form.
match letter_data_matches(pdo_pdx* child, const WCHAR* data, ULONG bytes, PWCHAR* prefix)
{
    const ULONG chars = bytes / sizeof(WCHAR);
    if (chars >= PRE_VISTA_PREFIX_CHARS && same_chars(data, PRE_VISTA_PREFIX, PRE_VISTA_PREFIX_CHARS)) {
        // The prefix is read at the first letter that needs it and stays with the caller, so a
        // scan over many letters can reuse it.
        if (!*prefix) {
            const NTSTATUS status = RegGetPdoParentIdPrefix(child, prefix);
            if (!NT_SUCCESS(status))
                return match::failed;
        }
        const size_t n = text_chars(*prefix);
        // The subtraction cannot wrap, as chars is at least 27 here. Whatever follows the prefix
        // in the data is ignored.
        return chars - PRE_VISTA_PREFIX_CHARS >= n && same_chars(data + PRE_VISTA_PREFIX_CHARS, *prefix, static_cast<ULONG>(n))
                   ? match::yes
                   : match::no;
    }
    const UNICODE_STRING& link = child->ifSymLinkName;
    // The data must have exactly the link's byte length, which also keeps the comparisons below
    // inside both buffers.
    if (!link.Buffer || bytes != link.Length || chars < LINK_PREFIX_CHARS ||
        !same_chars(data, MOUNT_ID_PREFIX, LINK_PREFIX_CHARS))
        return match::no;
    return same_chars(link.Buffer, LINK_PREFIX, LINK_PREFIX_CHARS) &&
                   same_chars(data + LINK_PREFIX_CHARS, link.Buffer + LINK_PREFIX_CHARS, chars - LINK_PREFIX_CHARS)
               ? match::yes
               : match::no;
}

match letter_matches(pdo_pdx* child, WCHAR letter, PWCHAR* prefix)
{
    WCHAR name[DOS_DEVICES_CHARS + 3];
    letter_value_name(letter, name);
    ULONG length = 0;
    PVOID data = nullptr;
    // A letter without a readable value in the table is simply not this child's; it does not end a
    // scan.
    if (!NT_SUCCESS(RegGetKeyValueBlock(nullptr, MOUNTED_DEVICES, name, &length, &data)) || !data)
        return match::no;
    const match m = letter_data_matches(child, static_cast<const WCHAR*>(data), length, prefix);
    ExFreePoolWithTag(data, POOL_TAG_REGISTRY);
    return m;
}

void free_prefix(PWCHAR prefix)
{
    if (prefix)
        ExFreePoolWithTag(prefix, POOL_TAG_REGISTRY);
}

// The label and icon of the card in the slot.
void choose_texts(fdo_pdx* pdx, PCWSTR* label, PCWSTR* icon)
{
    const fdo_settings& ext = pdx->ext;
    const UCHAR card_type = pdx->media_card.card_type;
    *label = *icon = nullptr;
    switch (card_type & CARD_FAMILY_MASK) {
    case CARD_FAMILY_SD:
        if (card_type == CARD_TYPE_SDHC) {
            *label = ext.sExtCardLabelSdhc;
            *icon = ext.sExtCardIconsSdhc;
        } else if (card_type == CARD_TYPE_SDXC) {
            *label = ext.sExtCardLabelSdxc;
            *icon = ext.sExtCardIconsSdxc;
        } else if (card_type == CARD_TYPE_MMC) {
            *label = ext.sExtCardLabelSdmmc;
            *icon = ext.sExtCardIconsSdmmc;
        }
        // Label and icon fall back separately: an SDHC card with its own label but no icon text
        // gets the SDHC label and the plain SD icon.
        if (!*label)
            *label = ext.sExtCardLabelSd;
        if (!*icon)
            *icon = ext.sExtCardIconsSd;
        break;
    case CARD_FAMILY_MS:
        *label = ext.sExtCardLabelMs;
        *icon = ext.sExtCardIconsMs;
        break;
    default:
        TRACE("card_type: %x, XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n", card_type);
        *label = ext.sExtCardLabelNoMedia;
        *icon = ext.sExtCardIconsNoMedia;
        break;
    }
}

// The default value of the letter's subkey, or the subkey deleted without a text.
NTSTATUS write_or_delete(WCHAR letter, PCWSTR tail, PCWSTR text)
{
    WCHAR path[KEY_PATH_CHARS];
    if (!letter_key(letter, tail, path))
        return STATUS_UNSUCCESSFUL;
    if (!text) {
        // The result is ignored, so a subkey that was never there counts as deleted.
        RegDelKey(nullptr, path);
        return STATUS_SUCCESS;
    }
    // The size is in bytes and includes the zero: a two-character text is stored as 6 bytes.
    return RegSetKeyValue(nullptr, path, NT_TEXT(""), REG_SZ, text,
                          static_cast<ULONG>((text_chars(text) + 1) * sizeof(WCHAR)));
}

// Removes the two subkeys and leaves the letter's own key in place.
void delete_letter_keys(WCHAR letter)
{
    const PCWSTR tails[] = {DEFAULT_ICON, DEFAULT_LABEL};
    for (PCWSTR tail : tails) {
        WCHAR path[KEY_PATH_CHARS];
        if (letter_key(letter, tail, path))
            RegDelKey(nullptr, path);
    }
}

bool contains(PCWSTR text, PCWSTR part)
{
    const size_t n = text_chars(part);
    for (; *text; ++text)
        if (same_chars(text, part, static_cast<ULONG>(n)))
            return true;
    return false;
}

} // namespace

// Handles the mount manager's notice that a link to this disk was created or deleted. Names that
// are not drive letters get STATUS_OBJECTID_NOT_FOUND, and codes other than the two handled below
// succeed without effect.
NTSTATUS IconDetectDriveLetterChange(PDEVICE_OBJECT Pdo, PIRP Irp, ULONG code)
{
    pdo_pdx* child = pdo_of(Pdo);
    fdo_pdx* pdx = parent_of(child);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG in_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    // The length test against the name's offset comes first, since the subtraction after it is
    // unsigned and would wrap for a shorter buffer. The name needs at least 13 characters, 26
    // bytes, so that the letter at index 12 exists.
    const auto* name = static_cast<const MOUNTDEV_NAME*>(Irp->AssociatedIrp.SystemBuffer);
    // The name must lie within what the caller gave.
    if (!name || in_length < FIELD_OFFSET(MOUNTDEV_NAME, Name) ||
        name->NameLength > in_length - FIELD_OFFSET(MOUNTDEV_NAME, Name) ||
        name->NameLength < (DOS_DEVICES_CHARS + 1) * sizeof(WCHAR) ||
        !same_chars(name->Name, DOS_DEVICES, DOS_DEVICES_CHARS))
        return STATUS_OBJECTID_NOT_FOUND;
    // Only the mount manager's own requests and administrators change the
    // shell's keys, and only for a letter the table gives this child.
    if (!caller_is_administrator(Irp)) {
        ERR_RECORD(pdx);
        return STATUS_ACCESS_DENIED;
    }
    const WCHAR letter = name->Name[DOS_DEVICES_CHARS];
    if (code == IOCTL_MOUNTDEV_LINK_CREATED) {
        PWCHAR prefix = nullptr;
        const match m = letter_matches(child, letter, &prefix);
        free_prefix(prefix);
        // A failed prefix lookup is treated like a mismatch, so nothing is recorded or written on
        // doubt.
        if (m != match::yes) {
            TRACE("IconDetectDriveLetterChange: %C is not this disk's, XXXXXXXX\n", letter);
            return STATUS_OBJECTID_NOT_FOUND;
        }
        pdx->DriveLetter[child->uLunNum] = letter;
        // The letter must be recorded first, because IconRegKeySet reads it from DriveLetter. Its
        // result is dropped: a shell key that cannot be written does not fail the notice.
        IconRegKeySet(Pdo);
    } else if (code == IOCTL_MOUNTDEV_LINK_DELETED) {
        // Checked against the recorded letter, not the table, so just the link this driver took
        // note of leads to a deletion.
        if (letter != pdx->DriveLetter[child->uLunNum])
            return STATUS_OBJECTID_NOT_FOUND;
        IconRegKeyDel(Pdo);
    }
    return STATUS_SUCCESS;
}

// Records the first letter from A to Z whose data names this child. Finding none is still a
// success and leaves the recorded letter as it was; callers that need one must look at
// DriveLetter.
NTSTATUS IconGetDriveLetter(PDEVICE_OBJECT Pdo)
{
    pdo_pdx* child = pdo_of(Pdo);
    fdo_pdx* pdx = parent_of(child);
    PWCHAR prefix = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    for (WCHAR letter = L'A'; letter <= L'Z'; ++letter) {
        const match m = letter_matches(child, letter, &prefix);
        // Stops the scan, as the missing prefix leaves later letters of the same form undecidable
        // too.
        if (m == match::failed) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (m == match::yes) {
            pdx->DriveLetter[child->uLunNum] = letter;
            break;
        }
    }
    free_prefix(prefix);
    TRACE("IconGetDriveLetter: LUN %u, letter %C\n", child->uLunNum,
          pdx->DriveLetter[child->uLunNum] ? pdx->DriveLetter[child->uLunNum] : L'-');
    return status;
}

// Rewrites both subkeys for the present card, so it can be called again after a card change. With
// icons switched off it succeeds without touching the registry.
NTSTATUS IconRegKeySet(PDEVICE_OBJECT Pdo)
{
    pdo_pdx* child = pdo_of(Pdo);
    fdo_pdx* pdx = parent_of(child);
    if (!pdx->ext.uExtEnableIcon)
        return STATUS_SUCCESS;
    const WCHAR letter = pdx->DriveLetter[child->uLunNum];
    if (!letter)
        return STATUS_UNSUCCESSFUL;
    WCHAR path[KEY_PATH_CHARS];
    if (!letter_key(letter, NT_TEXT(""), path))
        return STATUS_UNSUCCESSFUL;
    if (!RegKeyExists(path)) {
        // The parent key is created before the letter's key, which needs it to exist.
        NTSTATUS status = RegCreateKey(DRIVE_ICONS);
        if (NT_SUCCESS(status))
            status = RegCreateKey(path);
        if (!NT_SUCCESS(status))
            return status;
    }
    PCWSTR label = nullptr;
    PCWSTR icon = nullptr;
    choose_texts(pdx, &label, &icon);
    // The icon goes first; if it cannot be written, the label is left as it was.
    NTSTATUS status = write_or_delete(letter, DEFAULT_ICON, icon);
    if (!NT_SUCCESS(status))
        return status;
    status = write_or_delete(letter, DEFAULT_LABEL, label);
    // Folds other success codes into plain STATUS_SUCCESS.
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

NTSTATUS IconRegKeyDel(PDEVICE_OBJECT Pdo)
{
    pdo_pdx* child = pdo_of(Pdo);
    fdo_pdx* pdx = parent_of(child);
    if (!pdx->ext.uExtEnableIcon)
        return STATUS_SUCCESS;
    const WCHAR letter = pdx->DriveLetter[child->uLunNum];
    if (!letter)
        return STATUS_UNSUCCESSFUL;
    delete_letter_keys(letter);
    return STATUS_SUCCESS;
}

void IconDelCardLuns(fdo_pdx* pdx)
{
    const ULONG luns[] = {pdx->ext.uExtSdLun, pdx->ext.uExtMsLun};
    // The LUN numbers come from the settings, so they are checked against the array before use.
    // When both name the same LUN, the second pass finds the keys already gone.
    for (ULONG lun : luns)
        if (lun < LUN_COUNT && pdx->aPdo[lun])
            IconRegKeyDel(pdx->aPdo[lun]);
}

// Goes by the icon text alone, whatever uExtEnableIcon and the recorded letters say. A letter
// loses its icon and label when its icon text contains ICON_LIBRARY, matched with case; icons from
// other files stay.
void IconForceDel(fdo_pdx* pdx)
{
    UNREFERENCED_PARAMETER(pdx);
    for (WCHAR letter = L'A'; letter <= L'Z'; ++letter) {
        WCHAR path[KEY_PATH_CHARS];
        if (!letter_key(letter, DEFAULT_ICON, path))
            continue;
        PWCHAR text = nullptr;
        if (!NT_SUCCESS(RegGetKeyValueWString(nullptr, path, NT_TEXT(""), &text)) || !text)
            continue;
        if (contains(text, ICON_LIBRARY))
            delete_letter_keys(letter);
        ExFreePoolWithTag(text, POOL_TAG_REGISTRY);
    }
}

// Writes the disk's text as FriendlyName into its instance key, but never creates that key. A
// missing key or a failed write still returns success; the one failure reported is a path that
// cannot be built.
NTSTATUS SetFriendName(pdo_pdx* child)
{
    fdo_pdx* pdx = parent_of(child);
    PCWSTR text = PdoDiskText(pdx, child);
    PWCHAR path = instance_key_path(child);
    if (!path)
        return STATUS_UNSUCCESSFUL;
    if (RegKeyExists(path))
        RegSetKeyValue(nullptr, path, NT_TEXT("FriendlyName"), REG_SZ, text,
                       static_cast<ULONG>((text_chars(text) + 1) * sizeof(WCHAR)));
    ExFreePoolWithTag(path, PDO_PDX_TAG);
    return STATUS_SUCCESS;
}
