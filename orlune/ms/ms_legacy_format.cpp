// The formatter of legacy Memory Sticks, one step per call (the vendor format
// command, then each REQUEST SENSE): the quick format writes the file system
// of the card's size through the legacy writer; the full format first erases
// the card segment by segment, numbering its blocks afresh, and builds the
// translation table again before it writes the file system.
//
// A card smaller than the smallest layout's volume is not formatted: the
// file system would claim sectors the card does not have.
#include "../frame/general.h"
#include "ms_legacy.h"
#include "ms_legacy_fs_layout.h"
#include "../frame/pdx.h"
#include "../frame/trace.h"

namespace {

constexpr UCHAR PROGRESS_STARTED = 0x30, PROGRESS_ERASED = 0xD0, PROGRESS_TABLE = 0xE0, PROGRESS_WRITTEN = 0xF0;

// FORMAT_START of both kinds: the layout of the card's size. 0, or 1 when the
// card is smaller than the layout's volume.
ULONG format_start(ms* ms)
{
    ms->format_type = msi_get_format_type(ms->mcard.total_lba);
    TRACE("format_type: %x, total_lba: %x\n", ms->format_type, ms->mcard.total_lba);
    if (msl_fs_end(msl_fs_layout_of(ms->format_type)) > ms->mcard.total_lba)
        return msi_format_failed(ms, "card smaller than its layout");
    ms->bFormatterState = FORMAT_IN_PROGRESS1;
    ms->bProgressIndicator = PROGRESS_STARTED;
    ms->wMsFtmCurBlkAdr = ms->wMsFtmCurLogAdr = 0;
    return 0;
}

// One write of `sectors` sectors at `lba` from `buffer` through the legacy
// writer, as the current request.
ULONG write_sectors(fdo_pdx* pdx, ULONG lba, ULONG sectors, PUCHAR buffer)
{
    scsi_io* io = &pdx->ScsiIoRecord;
    RtlZeroMemory(io, sizeof(*io));
    io->lba = lba;
    io->block_count = sectors;
    io->write = 1;
    io->system_address = buffer;
    io->bytes_left = sectors * MSL_FS_SECTOR;
    io->total_bytes = io->bytes_left;
    scsi_io* const saved = pdx->scsi_io;
    pdx->scsi_io = io;
    const ULONG err = ms_scsi_write(pdx);
    pdx->scsi_io = saved;
    return err;
}

// The file system of format_type: the FATs and the root zeroed, then the MBR,
// the boot sector, both FATs' first sectors and the root's volume entry.
ULONG write_file_system(ms* ms)
{
    fdo_pdx* pdx = ms->pdx;
    const msl_fs_layout& l = msl_fs_layout_of(ms->format_type);
    const ULONG zeroed = l.root_lba - l.fat1_lba + MSL_FS_ROOT_SECTORS;
    PUCHAR buffer = static_cast<PUCHAR>(alloc_pool(zeroed * MSL_FS_SECTOR, POOL_TAG_DEVICE));
    if (buffer == nullptr)
        return 1;
    RtlZeroMemory(buffer, zeroed * MSL_FS_SECTOR);
    ULONG err = write_sectors(pdx, l.fat1_lba, zeroed, buffer);
    const struct {
        ULONG lba;
        void (*build)(const msl_fs_layout&, PUCHAR);
    } sectors[] = {
            {0, msl_fs_mbr},
            {msl_fs_boot_lba(l), msl_fs_boot_sector},
            {l.fat1_lba, msl_fs_fat_sector},
            {l.fat2_lba, msl_fs_fat_sector},
            {l.root_lba, [](const msl_fs_layout&, PUCHAR s) { msl_fs_root_sector(s); }},
    };
    for (const auto& s : sectors) {
        if (err)
            break;
        RtlZeroMemory(buffer, MSL_FS_SECTOR);
        s.build(l, buffer);
        err = write_sectors(pdx, s.lba, 1, buffer);
    }
    ExFreePoolWithTag(buffer, POOL_TAG_DEVICE);
    return err;
}

// The format is done: the card is initialised again before its next command.
ULONG finish(ms* ms)
{
    ms->xMsFormatReinitial = 1;
    ms->bFormatterState = FORMAT_COMPLETE;
    ms->bProgressIndicator = 0;
    return 0;
}

} // namespace

ULONG msi_process_specific_quick_format(ms* ms)
{
    switch (ms->bFormatterState) {
    case FORMAT_START:
        return format_start(ms);
    case FORMAT_IN_PROGRESS1:
        if (write_file_system(ms))
            return msi_format_failed(ms, "file system");
        ms->bFormatterState = FORMAT_REINITIALIZE;
        ms->bProgressIndicator = PROGRESS_WRITTEN;
        return 0;
    case FORMAT_REINITIALIZE:
        return finish(ms);
    default:
        return 0;
    }
}

ULONG msi_process_specific_full_format(ms* ms)
{
    ms_card_info& c = ms->mcard;
    switch (ms->bFormatterState) {
    case FORMAT_START:
        if (format_start(ms))
            return 1;
        [[fallthrough]];
    case FORMAT_IN_PROGRESS1:
        if (msi_erase_all_blocks(ms))
            return msi_format_failed(ms, "erase");
        // The erase phase spans 0x30 .. 0xD0 in proportion to the blocks done.
        ms->bProgressIndicator = static_cast<UCHAR>(
                PROGRESS_STARTED + (PROGRESS_ERASED - PROGRESS_STARTED) * ULONG(ms->wMsFtmCurBlkAdr) /
                                           (c.wTotalBlockNum ? c.wTotalBlockNum : 1));
        if (ms->wMsFtmCurBlkAdr == c.wTotalBlockNum) {
            ms->bFormatterState = FORMAT_IN_PROGRESS2;
            ms->bProgressIndicator = PROGRESS_ERASED;
        }
        return 0;
    case FORMAT_IN_PROGRESS2:
        if (c.trans_table == nullptr || msi_make_trans_table(ms))
            return msi_format_failed(ms, "translation table");
        ms->bFormatterState = FORMAT_IN_PROGRESS3;
        ms->bProgressIndicator = PROGRESS_TABLE;
        return 0;
    case FORMAT_IN_PROGRESS3:
        if (write_file_system(ms))
            return msi_format_failed(ms, "file system");
        return finish(ms);
    case FORMAT_REINITIALIZE:
        return finish(ms);
    default:
        return 0;
    }
}
