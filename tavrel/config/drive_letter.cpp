// Drive letter discovery through MountedDevices, by the GPT volume id read from the card.
#include "drive_letter.h"

#include "../frame/dispatch.h"
#include "../frame/kernel_helpers.h"
#include "../frame/trace.h"
#include "../io/executors.h"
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

} // namespace

BOOLEAN tav_get_pdo_parent_id_prefix_gpt(UCHAR (&gpt_id)[TAV_GPT_ID_LEN], PDEVICE_OBJECT child)
{
    pdx* p = tav_pdx(child);
    if (p->DeviceState != Working || p->ParentFdo == NULL) {
        TAV_TRACE(TAV_DBG_REG, "Device has not started,so quit\n");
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
    UCHAR gpt_id[TAV_GPT_ID_LEN];
    if (!tav_get_pdo_parent_id_prefix_gpt(gpt_id, child)) {
        return FALSE;
    }
    UNICODE_STRING path;
    HANDLE key;
    if (!tav_reg_path_string(mounted_devices, &path) || !NT_SUCCESS(tav_reg_open_key(NULL, &path, KEY_READ, FALSE, &key))) {
        TAV_TRACE(TAV_DBG_REG, "Can't open registry\n");
        return FALSE;
    }
    WCHAR name[sizeof(letter_value) / sizeof(WCHAR)];
    RtlCopyMemory(name, letter_value, sizeof(letter_value));
    ULONG matches = 0;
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
        if (info->DataLength >= TAV_GPT_ID_LEN &&
            RtlCompareMemory(info->Data, gpt_id, TAV_GPT_ID_LEN) == TAV_GPT_ID_LEN) {
            matches++;
            *letter = l;
        }
        ExFreePoolWithTag(info, tag);
    }
    ZwClose(key);
    if (matches != 1) {
        TAV_TRACE(TAV_DBG_REG, "The matchCount is %i\n", matches);
    }
    return matches == 1;
}
