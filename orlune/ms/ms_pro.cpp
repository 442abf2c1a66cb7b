// Memory Stick PRO family: the attribute area with the system information
// (capacity, type, write protection, power class), READ_DATA / WRITE_DATA
// transfers by DMA or programmed I/O, STOP, and the read/write entry of the
// SCSI thread for Memory Stick cards.
#include "../chip/card_slot.h"
#include "../frame/general.h"
#include "ms_host.h"
#include "ms_regs.h"
#include "../frame/pdx.h"
#include "../frame/trace.h"

namespace {

constexpr UCHAR ATTR_SIGNATURE[2] = {0xA5, 0xC3};
constexpr ULONG ATTR_ENTRY_COUNT_AT = 4;
constexpr ULONG ATTR_ENTRIES_AT = 16;
constexpr ULONG ATTR_MAX_ENTRIES = 12;
constexpr UCHAR ENTRY_SYS_INFO = 0x10, ENTRY_SYS_INFO_XC = 0x13;
constexpr ULONG SYS_INFO_FIRST_PAGE_AT = 0x1A0;
constexpr ULONG SYS_INFO_LIMIT = 0x8000;

// One 12-byte device information entry of the attribute area.
struct attr_entry {
    UCHAR address[4]; // big-endian
    UCHAR size[4];    // big-endian
    UCHAR id;
    UCHAR reserved[3];
};
// msi_pro_get_sys_info lays this struct over raw buffer bytes at 16 + 12 * k, so a change of size
// or a moved id would misread the entries.
static_assert(sizeof(attr_entry) == 12, "attr_entry layout");
static_assert(offsetof(attr_entry, id) == 8, "attr_entry layout");

// Offsets within the 96-byte system information.
constexpr ULONG SI_CLASS = 0, SI_BLOCK_SIZE = 2, SI_USER_BLOCKS = 6, SI_XC_BLOCK_SIZE = 32, SI_SUB_CLASS = 46,
                SI_INTERFACE = 51, SI_DEVICE_TYPE = 56;
constexpr UCHAR CLASS_REQUIRED_BIT = 0x02, CLASS_PRO = 2, CLASS_XC = 3;

ULONG be16(const UCHAR* p) { return ULONG(p[0]) << 8 | p[1]; }
ULONG be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }

// EX_SET_CMD parameters: command, 16-bit count and 32-bit address, big-endian.
void pro_params(UCHAR out[7], UCHAR cmd, USHORT count, ULONG address)
{
    out[0] = cmd;
    out[1] = static_cast<UCHAR>(count >> 8);
    out[2] = static_cast<UCHAR>(count);
    out[3] = static_cast<UCHAR>(address >> 24);
    out[4] = static_cast<UCHAR>(address >> 16);
    out[5] = static_cast<UCHAR>(address >> 8);
    out[6] = static_cast<UCHAR>(address);
}

// A command whose end the card reports at once: CED without ERR or CMDNK.
ULONG pro_simple_cmd(ms* ms, UCHAR cmd, USHORT count)
{
    UCHAR p[7];
    pro_params(p, cmd, count, 0);
    if (msi_pro_set_cmd_parameter(ms, p))
        return 1;
    // msi_pro_set_cmd_parameter has already refused ERR and CMDNK and left a fresh INT state in
    // int_resp, so CED is all that remains to test.
    return (ms->int_resp & MS_INT_CED) ? 0 : 1;
}

ULONG msi_pro_chg_power(ms* ms, UCHAR power_class) { return pro_simple_cmd(ms, MSPRO_CMD_POWER_CLASS, power_class); }

ULONG fail_info(ms* ms, PCSTR what)
{
    ERR_RECORD(ms->pdx);
    TRACE("msi_pro_get_sys_info: %s, XXXXXXXXXXXXXXXX\n", what);
    return 1;
}

// The class, sub-class, interface and device-type rules of the system information.
ULONG apply_sys_info(ms* ms, const UCHAR* si)
{
    ms_card_info& c = ms->mcard;
    const bool xc = c.bMsType & MS_TYPE_XC;
    if (!(si[SI_CLASS] & CLASS_REQUIRED_BIT) || si[SI_CLASS] != (xc ? CLASS_XC : CLASS_PRO))
        return fail_info(ms, "class");
    if (si[SI_SUB_CLASS] & 0xC0)
        return fail_info(ms, "sub-class");
    if (xc && (si[SI_INTERFACE] & 0x03) == 1)
        c.bMsType &= ~MS_TYPE_HG;
    const UCHAR device_type = si[SI_DEVICE_TYPE];
    if (device_type > 3)
        return fail_info(ms, "device type");
    if (device_type != 0) {
        c.flags0 |= MS_CARD_WRITE_PROTECTED;
        // An assignment, not an OR: a flag such as MS_TYPE_HG is dropped for device types 1 to 3.
        c.bMsType = xc ? (MS_TYPE_XC | MS_TYPE_READ_ONLY) : (MS_TYPE_PRO | MS_TYPE_READ_ONLY);
    }
    if (xc) {
        c.total_lba = be32(si + SI_USER_BLOCKS) * be32(si + SI_XC_BLOCK_SIZE);
        TRACE("block: %x, blksize: %x\n", be32(si + SI_USER_BLOCKS), be32(si + SI_XC_BLOCK_SIZE));
        // Bits 4:3 of the sub-class choose the power class: 0x08 gives mode 1 and class 1, 0x10
        // gives mode 2 and class 2, while modes 0 and 3 fall back to class 0.
        const UCHAR mode = (si[SI_SUB_CLASS] >> 3) & 0x03;
        const UCHAR power_class = mode == 1 ? 1 : mode == 2 ? 2 : 0;
        if (msi_pro_chg_power(ms, power_class))
            return fail_info(ms, "power class");
    } else {
        // Two 16-bit factors cannot overflow the ULONG product. For example, 1024 blocks of 32
        // sectors give 32768 sectors, traced later as 16 MB.
        c.total_lba = be16(si + SI_USER_BLOCKS) * be16(si + SI_BLOCK_SIZE);
    }
    return 0;
}

// A transfer failed: trace, and close the card's open command when it still asks for data.
ULONG pro_rw_failed(ms* ms, const scsi_io* io, PCSTR what)
{
    ERR_RECORD(ms->pdx);
    TRACE("%s lba: %x, lba_len: %x, XXXXXXXXXXXXXXXX\n", what, io->lba, io->block_count);
    // The bit is tested before the STOP because msi_pro_stop overwrites int_resp. Its result is
    // ignored, as the transfer counts as failed either way.
    if (ms->int_resp & MS_INT_BREQ)
        msi_pro_stop(ms);
    return 1;
}

// Issues one command for the whole range, then moves the data by DMA in a single call or page by
// page through the system address. Both ways succeed only if the final INT state is exactly CED,
// and bytes_done is written on success alone. block_count must fit the command's 16-bit count
// field.
ULONG ms_pro_scsi_rw(fdo_pdx* pdx, bool write)
{
    ms* ms = pdx->ms;
    scsi_io* io = pdx->scsi_io;
    PCSTR what = write ? "Write" : "Read";
    UCHAR p[7];
    pro_params(p, write ? MSPRO_CMD_WRITE_DATA : MSPRO_CMD_READ_DATA, static_cast<USHORT>(io->block_count), io->lba);
    if (msi_pro_set_cmd_parameter(ms, p))
        return pro_rw_failed(ms, io, what);
    if (io->use_dma) {
        const USHORT blocks = static_cast<USHORT>(io->block_count);
        const ULONG err = write ? ms_tpc_write_page_data(ms, blocks, io->mdl, MS_BUS_IS_MDL)
                                : ms_tpc_read_page_data(ms, blocks, io->mdl, MS_BUS_IS_MDL, 1);
        // Also after a write: until the card reports the command's end (CED
        // alone), the data may not be on it, and success would lose them.
        if (err || ms->int_resp != MS_INT_CED)
            return pro_rw_failed(ms, io, what);
        io->bytes_done = io->block_count * MS_PAGE;
        return 0;
    }
    PUCHAR buffer = static_cast<PUCHAR>(io->system_address);
    ULONG done = 0;
    for (ULONG left = io->block_count; left > 0; --left) {
        // For the first page BREQ comes from the command itself, afterwards from the page before,
        // as each page transfer reads the INT state again. Without it the card is not asking for
        // data, so the loop must not go on.
        if (!(ms->int_resp & MS_INT_BREQ))
            return pro_rw_failed(ms, io, what);
        const ULONG err = write ? ms_tpc_write_page_data(ms, 0, buffer + done, MS_BUF_PIO)
                                : ms_tpc_read_page_data(ms, 0, buffer + done, MS_BUF_PIO, 1);
        if (err)
            return pro_rw_failed(ms, io, what);
        done += MS_PAGE;
    }
    if (ms->int_resp != MS_INT_CED)
        return pro_rw_failed(ms, io, what);
    io->bytes_done = done;
    return 0;
}

} // namespace

ULONG msi_pro_stop(ms* ms) { return pro_simple_cmd(ms, MSPRO_CMD_STOP, 0); }

// Opens a write window of one register and an empty read window, then writes the value. The window
// stays set, so later register accesses have to choose their own.
ULONG msi_pro_set_rw_short_data_len(ms* ms, UCHAR value)
{
    const ULONG err = ms_tpc_set_rw_reg_adrs(ms, MS_REG_SHORT_DATA_SIZE, 0, MS_REG_SHORT_DATA_SIZE, 1);
    return err ? err : ms_tpc_write_reg(ms, &value, 1);
}

// Reads the first attribute page, finds the system information entry, fetches the pages it points
// to if it lies elsewhere, and lets apply_sys_info judge the result. Returns 0 on success and 1 on
// failure, when mcard and sys_info may already have changed.
ULONG msi_pro_get_sys_info(ms* ms)
{
    ms_card_info& c = ms->mcard;
    UCHAR buf[2 * MS_PAGE] = {};
    UCHAR p[7];
    pro_params(p, MSPRO_CMD_READ_ATRB, 1, 0);
    if (msi_pro_set_cmd_parameter(ms, p) || ms_tpc_read_page_data(ms, 0, buf, MS_BUF_PIO, 1))
        return fail_info(ms, "READ_ATRB");
    if (buf[0] != ATTR_SIGNATURE[0] || buf[1] != ATTR_SIGNATURE[1])
        return fail_info(ms, "signature");
    const UCHAR entries = buf[ATTR_ENTRY_COUNT_AT];
    if (entries < 1 || entries > ATTR_MAX_ENTRIES)
        return fail_info(ms, "entry count");
    const attr_entry* found = nullptr;
    for (ULONG k = 0; k < ATTR_MAX_ENTRIES && !found; ++k) {
        const attr_entry* e = reinterpret_cast<const attr_entry*>(buf + ATTR_ENTRIES_AT + k * sizeof(attr_entry));
        if (e->id == ENTRY_SYS_INFO_XC) {
            // Must happen before apply_sys_info, which tells XC from PRO by this bit.
            c.bMsType = static_cast<UCHAR>((c.bMsType | MS_TYPE_XC) & ~MS_TYPE_PRO);
            found = e;
        } else if (e->id == ENTRY_SYS_INFO) {
            found = e;
        }
    }
    if (!found)
        return fail_info(ms, "i == 168");
    if (be32(found->size) != MS_SYS_INFO_SIZE || (be32(found->address) >> 16) != 0)
        return fail_info(ms, "entry size or address");
    const ULONG wstart = be32(found->address) & 0xFFFF;
    ULONG at = SYS_INFO_FIRST_PAGE_AT;
    // With 512-byte pages, 96 bytes at 0x1A0 (416) end exactly at the page end, so the page
    // already in buf serves without a second read.
    if (wstart != SYS_INFO_FIRST_PAGE_AT) {
        if (wstart < SYS_INFO_FIRST_PAGE_AT || wstart > SYS_INFO_LIMIT)
            return fail_info(ms, "address range");
        // Two pages are read because the structure may straddle a boundary: start 0x3F0 gives page
        // 1 and offset 496, and the 96 bytes run 80 bytes into page 2.
        pro_params(p, MSPRO_CMD_READ_ATRB, 2, wstart / MS_PAGE);
        if (msi_pro_set_cmd_parameter(ms, p) || ms_tpc_read_page_data(ms, 0, buf, MS_BUF_PIO, 1) ||
            ms_tpc_read_page_data(ms, 0, buf + MS_PAGE, MS_BUF_PIO, 1))
            return fail_info(ms, "READ_ATRB 2");
        at = wstart % MS_PAGE;
    }
    // A move, not a copy: with an offset below 96 the source and destination overlap. The copies
    // below rely on the structure being at the start of buf.
    RtlMoveMemory(buf, buf + at, MS_SYS_INFO_SIZE);
    RtlCopyMemory(ms->sys_info, buf, MS_SYS_INFO_SIZE);
    if (apply_sys_info(ms, ms->sys_info))
        return 1;
    TRACE("capacity: %u MB\n", static_cast<unsigned>(c.total_lba / 2048));
    RtlCopyMemory(ms->mode_sense_buf, buf, MS_PAGE);
    return 0;
}

// Returns 0 on success and 1 on failure; a card type that is neither PRO nor legacy keeps the
// initial 1. A nonzero card_err_check_device_status ends the request without initialising the card
// again or counting the error.
ULONG ms_scsi_rw(fdo_pdx* pdx, UCHAR write)
{
    ms* ms = pdx->ms;
    if (pdx->CardSelectShadow != pq::CARD_SELECT_MS)
        ms_card_active_ctrl(ms, 1);
    ULONG result = 1;
    if (ms->card_type == MS_CARD_TYPE_PRO)
        result = ms_pro_scsi_rw(pdx, write != 0);
    else if (ms->card_type == MS_CARD_TYPE_LEGACY)
        result = write ? ms_scsi_write(pdx) : ms_scsi_read(pdx);
    if (result == 0)
        return 0;
    if (card_err_check_device_status(pdx))
        return 1;
    // The card is initialised again for the next request; this one failed.
    ms_init_card(ms);
    ++ms->scsi_io_err_cnt;
    TRACE("scsi_io_err_cnt: %x, -----------------\n", ms->scsi_io_err_cnt);
    return 1;
}
