// Drive letter discovery through MountedDevices: a letter's value holds the unique id of
// its volume, which for a child's disk is the removable-disk id (built from the child's
// parent-id prefix), the GPT volume id (read from the card) or the partition manager's
// disk id followed by the partition offset.
#include "drive_letter.h"

#include "../frame/dispatch.h"
#include "../frame/kernel_helpers.h"
#include "../frame/trace.h"
#include "../io/cq_engine.h"
#include "../io/executors.h"
#include "child_ids.h"
#include "registry.h"

namespace {

constexpr WCHAR mounted_devices[] = NT_TEXT("\\REGISTRY\\Machine\\System\\MountedDevices");
constexpr UCHAR gpt_signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr UCHAR gpt_id_prefix[8] = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'};
constexpr ULONG sector = 512;
constexpr ULONG header_lba = 1;  // the GPT header
constexpr ULONG read_sectors = 2; // the header and the first sector of the partition array
// The unique GUID of the first partition entry: offset 16 of the array, taken to start at LBA 2.
constexpr ULONG first_entry_guid = sector + 16;
constexpr UCHAR SCSIOP_READ10 = 0x28;

// "\DosDevices\A:" and the index of its letter.
constexpr WCHAR letter_value[] = NT_TEXT("\\DosDevices\\A:");
constexpr ULONG letter_at = 12;
static_assert(sizeof(letter_value) / sizeof(WCHAR) == 15, "\\DosDevices\\ and a letter with a colon");

constexpr WCHAR enum_root[] = NT_TEXT("\\REGISTRY\\Machine\\System\\CurrentControlSet\\Enum\\");
constexpr WCHAR partmgr_key[] = NT_TEXT("\\Device Parameters\\Partmgr");
constexpr WCHAR removable_before_vista[] = NT_TEXT("\\??\\STORAGE#RemovableMedia#");
constexpr WCHAR removable_vista[] = NT_TEXT("_??_");
// On Vista and later the first four characters of a removable-disk id ("_??_") are not compared.
constexpr ULONG removable_skip = 4;
constexpr LONG vista_level = 5; // OsLevel 5 or less: Windows Vista or later

bool child_working(const pdx* p)
{
    if (p->DeviceState != Working || p->ParentFdo == NULL) {
        TAV_TRACE(TAV_DBG_REG, "Device has not started,so quit\n");
        return false;
    }
    return true;
}

ULONG wide_length(PCWSTR text, ULONG max_chars)
{
    ULONG n = 0;
    while (n < max_chars && text[n] != 0) {
        ++n;
    }
    return n;
}

// Whether the value's data, from character `skip` on, begins with `text` (exact case); a
// value too short for the text does not.
bool data_begins_with(const KEY_VALUE_PARTIAL_INFORMATION* info, ULONG skip, PCWSTR text, ULONG chars)
{
    const ULONG available = info->DataLength / sizeof(WCHAR);
    if (chars == 0 || skip > available || chars > available - skip) {
        return false;
    }
    return tav_wcs_equal_n(reinterpret_cast<const WCHAR*>(info->Data) + skip, text, LONG(chars));
}

// Before Vista: the data of "ParentIdPrefix" in the child's own instance key, a REG_SZ
// that must fit the prefix buffer with its terminator (a longer one is refused).
BOOLEAN stored_parent_id_prefix(PWCHAR text, PDEVICE_OBJECT child)
{
    HANDLE key = tav_get_dev_key_handle(child);
    if (key == NULL) {
        TAV_TRACE(TAV_DBG_REG, "Can't open registry\n");
        return FALSE;
    }
    PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
    ULONG tag = 0;
    const NTSTATUS status = tav_reg_query_value_block(key, NT_TEXT("ParentIdPrefix"), &info, &tag);
    ZwClose(key);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_REG, "Can't query registry value0\n");
        return FALSE;
    }
    const ULONG chars = wide_length(reinterpret_cast<PCWSTR>(info->Data), info->DataLength / sizeof(WCHAR));
    const BOOLEAN fits = info->Type == REG_SZ && chars > 0 && chars < TAV_PREFIX_CHARS;
    if (fits) {
        RtlCopyMemory(text, info->Data, chars * sizeof(WCHAR));
        text[chars] = 0;
    } else {
        TAV_TRACE(TAV_DBG_REG, "Can't query registry value1\n");
    }
    ExFreePoolWithTag(info, tag);
    return fits;
}

// Whether the value holds a GPT volume id: the id's length and its "DMIO:ID:" head.
bool is_gpt_volume_id(const KEY_VALUE_PARTIAL_INFORMATION* info)
{
    return info->DataLength >= TAV_GPT_ID_LEN &&
           RtlCompareMemory(info->Data, gpt_id_prefix, sizeof(gpt_id_prefix)) == sizeof(gpt_id_prefix);
}

// The removable-disk id the child's volume would carry, without the part not compared.
BOOLEAN removable_search_text(PWCHAR search, PDEVICE_OBJECT child, const fdx* f)
{
    WCHAR prefix[TAV_PREFIX_CHARS] = {};
    if (!tav_get_pdo_parent_id_prefix_ex(prefix, child)) {
        return FALSE;
    }
    PCWSTR head = f->OsLevel <= vista_level ? removable_vista : removable_before_vista;
    return NT_SUCCESS(RtlStringCbCopyW(search, TAV_PREFIX_CHARS * sizeof(WCHAR), head)) &&
           NT_SUCCESS(RtlStringCbCatW(search, TAV_PREFIX_CHARS * sizeof(WCHAR), prefix));
}

} // namespace

BOOLEAN tav_get_pdo_parent_id_prefix_ex(PWCHAR text, PDEVICE_OBJECT child)
{
    pdx* p = tav_pdx(child);
    if (!child_working(p)) {
        return FALSE;
    }
    RtlZeroMemory(text, TAV_PREFIX_CHARS * sizeof(WCHAR));
    const fdx* f = tav_fdx(p->ParentFdo);
    if (f->OsLevel > vista_level) {
        return stored_parent_id_prefix(text, child);
    }
    PCWSTR device_id = tav_get_lun_device_id(p);
    WCHAR instance[TAV_INSTANCE_ID_CHARS] = {};
    tav_print_inst_no(instance, TAV_INSTANCE_ID_CHARS, f);
    if (device_id == NULL || !NT_SUCCESS(RtlStringCbCopyW(text, TAV_PREFIX_CHARS * sizeof(WCHAR), device_id)) ||
        !NT_SUCCESS(RtlStringCbCatW(text, TAV_PREFIX_CHARS * sizeof(WCHAR), NT_TEXT("\\"))) ||
        !NT_SUCCESS(RtlStringCbCatW(text, TAV_PREFIX_CHARS * sizeof(WCHAR), instance))) {
        return FALSE;
    }
    for (ULONG i = 0; i < TAV_PREFIX_CHARS && text[i] != 0; ++i) {
        if (text[i] == NT_TEXT('\\') || text[i] == NT_TEXT('/')) {
            text[i] = NT_TEXT('#');
        }
    }
    return TRUE;
}

BOOLEAN tav_get_pdo_disk_id_path(PWCHAR text, ULONG capacity, PDEVICE_OBJECT child)
{
    pdx* p = tav_pdx(child);
    if (!child_working(p) || capacity < sizeof(WCHAR)) {
        return FALSE;
    }
    RtlZeroMemory(text, capacity);
    PCWSTR device_id = tav_get_lun_device_id(p);
    WCHAR instance[TAV_INSTANCE_ID_CHARS] = {};
    tav_print_inst_no(instance, TAV_INSTANCE_ID_CHARS, tav_fdx(p->ParentFdo));
    WCHAR path[TAV_REG_PATH_MAX];
    if (device_id == NULL || !NT_SUCCESS(RtlStringCbCopyW(path, sizeof(path), enum_root)) ||
        !NT_SUCCESS(RtlStringCbCatW(path, sizeof(path), device_id)) ||
        !NT_SUCCESS(RtlStringCbCatW(path, sizeof(path), NT_TEXT("\\"))) ||
        !NT_SUCCESS(RtlStringCbCatW(path, sizeof(path), instance)) ||
        !NT_SUCCESS(RtlStringCbCatW(path, sizeof(path), partmgr_key))) {
        return FALSE;
    }
    // The text is copied only when it fits with its terminator.
    if (!tav_get_reg_str(path, NT_TEXT("DiskId"), text, capacity / sizeof(WCHAR))) {
        return FALSE;
    }
    TAV_TRACE(TAV_DBG_REG, "The Disk ID value is %ws\n", text);
    return TRUE;
}

BOOLEAN tav_get_pdo_parent_id_prefix_gpt(UCHAR (&gpt_id)[TAV_GPT_ID_LEN], PDEVICE_OBJECT child)
{
    pdx* p = tav_pdx(child);
    if (!child_working(p)) {
        return FALSE;
    }
    fdx* f = tav_fdx(p->ParentFdo);
    if (f->cr == NULL || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return FALSE;
    }
    auto* sectors = static_cast<PUCHAR>(tav_alloc_pool_zeroed(LONG(read_sectors * sector)));
    if (sectors == NULL) {
        return FALSE;
    }
    // A plain read is illegal while tasks are queued on the card: command queueing is left
    // first (after its tasks). Every caller holds the I/O token, which the hold passes to
    // the command-queue thread while the tasks complete.
    if (f->card_cq_info.sdCqRuning) {
        tav_hold_cq(f, 0);
    }
    BOOLEAN gpt = FALSE;
    PMDL mdl = IoAllocateMdl(sectors, read_sectors * sector, FALSE, FALSE, NULL);
    if (mdl != NULL) {
        MmBuildMdlForNonPagedPool(mdl);
        PMDL saved = f->Xfer.pMdl;
        f->Xfer.pMdl = mdl;
        tav_internal_rw_req req = {};
        req.lba = header_lba;
        req.sec = read_sectors;
        req.cmd[0] = SCSIOP_READ10;
        req.buffer = sectors;
        req.direction = TR_DIR_FROM_CARD;
        req.lun = p->LunNo;
        const NTSTATUS result = tav_process_internal_rw_req(f, &req);
        f->Xfer.pMdl = saved;
        IoFreeMdl(mdl);
        if (result == STATUS_SUCCESS) {
            if (RtlCompareMemory(sectors, gpt_signature, sizeof(gpt_signature)) == sizeof(gpt_signature)) {
                RtlCopyMemory(gpt_id, gpt_id_prefix, sizeof(gpt_id_prefix));
                RtlCopyMemory(gpt_id + sizeof(gpt_id_prefix), sectors + first_entry_guid,
                              TAV_GPT_ID_LEN - sizeof(gpt_id_prefix));
                gpt = TRUE;
            } else {
                RtlFillMemory(gpt_id, TAV_GPT_ID_LEN, 0xFF);
            }
        }
    }
    tav_free_pool(sectors);
    return gpt;
}

BOOLEAN tav_get_pdo_drive_ex(PWCHAR letter, PDEVICE_OBJECT child)
{
    pdx* p = tav_pdx(child);
    WCHAR search[TAV_PREFIX_CHARS] = {};
    if (!child_working(p) || !removable_search_text(search, child, tav_fdx(p->ParentFdo))) {
        return FALSE;
    }
    const fdx* f = tav_fdx(p->ParentFdo);
    const ULONG skip = f->OsLevel <= vista_level ? removable_skip : 0;
    const ULONG search_chars = wide_length(search, TAV_PREFIX_CHARS) - skip;

    // The disk id and the partition offset; without an offset the disk id says nothing
    // about the volume, and an empty text would match every value, so it is then unused.
    WCHAR disk_id[TAV_DISK_ID_CHARS] = {};
    tav_get_pdo_disk_id_path(disk_id, sizeof(disk_id), child);
    ULONG disk_id_chars = 0;
    if (p->PartitionOffset[0] != 0 && NT_SUCCESS(RtlStringCbCatW(disk_id, TAV_DISK_ID_CHARS * sizeof(WCHAR), p->PartitionOffset))) {
        disk_id_chars = wide_length(disk_id, TAV_DISK_ID_CHARS);
    }

    // The card's GPT id is read the first time a value holds a GPT volume id at all: the id
    // can only match such a value, and reading it costs a card read and, with command
    // queueing on, leaving the queue, which every icon refresh among other volumes would pay.
    UCHAR gpt_id[TAV_GPT_ID_LEN];
    enum { gpt_unread, gpt_valid, gpt_none } gpt = gpt_unread;

    UNICODE_STRING path;
    HANDLE key;
    if (!tav_reg_path_string(mounted_devices, &path) || !NT_SUCCESS(tav_reg_open_key(NULL, &path, KEY_READ, FALSE, &key))) {
        TAV_TRACE(TAV_DBG_REG, "Can't open registry\n");
        return FALSE;
    }
    WCHAR name[sizeof(letter_value) / sizeof(WCHAR)];
    RtlCopyMemory(name, letter_value, sizeof(letter_value));
    ULONG matches = 0;
    WCHAR found = 0;
    for (WCHAR l = 'A'; l <= 'Z'; ++l) {
        name[letter_at] = l;
        PKEY_VALUE_PARTIAL_INFORMATION info;
        ULONG tag;
        const NTSTATUS status = tav_reg_query_value_block(key, name, &info, &tag);
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            matches = 0; // the lookup cannot be complete
            break;
        }
        if (!NT_SUCCESS(status)) {
            continue;
        }
        bool stop = false;
        if (data_begins_with(info, skip, search + skip, search_chars)) {
            matches++;
            found = l;
        } else if (is_gpt_volume_id(info) && gpt != gpt_none &&
                   (gpt == gpt_valid || (gpt = tav_get_pdo_parent_id_prefix_gpt(gpt_id, child) ? gpt_valid : gpt_none) == gpt_valid) &&
                   RtlCompareMemory(info->Data, gpt_id, TAV_GPT_ID_LEN) == TAV_GPT_ID_LEN) {
            matches++;
            found = l;
        } else if (data_begins_with(info, 0, disk_id, disk_id_chars)) {
            matches++;
            found = l;
            stop = true;
        }
        ExFreePoolWithTag(info, tag);
        if (stop) {
            break;
        }
    }
    ZwClose(key);
    // A letter is taken only when it alone holds the child's id: a card whose contents copy
    // the id of another volume (the system's among them) must not take that volume's letter.
    if (matches != 1) {
        TAV_TRACE(TAV_DBG_REG, "The matchCount is %i\n", matches);
        return FALSE;
    }
    *letter = found;
    return TRUE;
}
