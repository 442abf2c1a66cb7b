// The attribute area of a Memory Stick PRO-family card: system information (capacity,
// class, device type, card id), the model name, and the XC flag.
#include "core/cm.h"
#include "core/cr.h"
#include "core/failure_ring.h"
#include "core/tr_pcie.h"
#include "frame/trace.h"
#include "ms_protocol.h"

namespace {

// Reads the attribute area into a DMA buffer, looks up two entries in its table and copies their
// fields into the card's ms_card block. ms_read_attr_info first programs the read parameters, then
// read_area issues the command and fetches the data, and walk_entries yields offsets that are used
// only after their bounds are checked. The XC flag that walk_entries sets in ms_type decides how
// the sizes are decoded afterwards. The buffer belongs to ms_read_attr_info, which frees it on
// success and failure alike.
constexpr ULONG AREA_SIZE = 32768;
// 64 sectors of 512 bytes are exactly AREA_SIZE; the two must change together.
constexpr USHORT AREA_SECTORS = 64;
constexpr ULONG ENTRY_DATA_MIN = 416; // entry data lie behind the entry table
constexpr UCHAR SIGNATURE0 = 0xA5, SIGNATURE1 = 0xC3;
// Also bounds the table walk: 16 + 12 * 12 = 160, well inside the area.
constexpr UCHAR MAX_ENTRIES = 12;
constexpr UCHAR ID_SYS_INFO = 0x10, ID_SYS_INFO_XC = 0x13, ID_MODEL_NAME = 0x15;

// An attribute entry: data address, data size, id (at 16 + 12 i).
struct attr_entry {
    // Address and size are big-endian byte arrays, decoded with be(), so the layout needs no
    // padding or alignment.
    UCHAR address[4];
    UCHAR size[4];
    UCHAR id;
    UCHAR reserved[3];
};
static_assert(sizeof(attr_entry) == 12, "attribute entry");
static_assert(offsetof(attr_entry, size) == 4 && offsetof(attr_entry, id) == 8, "attribute entry layout");
constexpr ULONG ENTRY_TABLE = 16;

// System information fields.
constexpr ULONG SI_CLASS = 0, SI_BLOCK_SIZE = 2, SI_TOTAL_BLOCKS = 6, SI_XC_BLOCK_SIZE = 32, SI_SUB_CLASS = 46,
                SI_DEVICE_TYPE = 56, SI_ID = 64;

// Reads n big-endian bytes, at most 4: 01 F0 gives 0x1F0. With more, the leading bytes would be
// shifted out.
ULONG be(const UCHAR* p, int n)
{
    ULONG v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

// The entry's data must lie at or above 416 and end within the area; checked without
// wrap-around.
bool entry_fits(ULONG address, ULONG size, ULONG want)
{
    // The order matters: address is known to be at most AREA_SIZE before the subtraction. For
    // address 32700, 68 bytes remain, so a 96-byte entry is refused.
    return size == want && address >= ENTRY_DATA_MIN && address <= AREA_SIZE && size <= AREA_SIZE - address;
}

// Tries the command and the transfer up to three times. A failed status read or a missing BREQ
// after an accepted command ends it at once, without another try.
int read_area(cr* cr, card* card, PUCHAR area)
{
    for (int attempt = 0;; attempt++) {
        if (attempt == 3) {
            CR_FAIL(cr);
            return 1;
        }
        if (ms_set_cmd(cr, card, MS_CMD_READ_ATTRIBUTE, MS_WAIT_INT) != 0)
            continue;
        UCHAR r = 0;
        if (ms_get_trans_cfg(cr, &r) != 0 || !(r & MS_RES_BREQ)) {
            CR_FAIL(cr);
            return 1;
        }
        if (ms_transfer_data(cr, card, MS_MODE_READ_MULTI, MS_TPC_READ_LONG_DATA, AREA_SECTORS, MS_WAIT_INT, 0, 0,
                             area, AREA_SIZE) == 0)
            break;
        ms_clear_error(cr);
    }
    // The card may still offer data after the 64 sectors. They are read off until it reports CED
    // or drops BREQ, so that the command is finished before the next one; the bound keeps a card
    // that never stops from holding the loop.
    for (int i = 0; i < 1024; i++) {
        UCHAR r = 0;
        if (ms_get_trans_cfg(cr, &r) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        if ((r & MS_RES_CED) || !(r & MS_RES_BREQ))
            break;
        if (ms_transfer_tpc(cr, card, 0x01, MS_TPC_READ_LONG_DATA, 0, MS_WAIT_INT) != 0) {
            CR_FAIL(cr);
            return 1;
        }
    }
    return 0;
}

// Finds the system information and the model name; FALSE when the area lacks either or
// an entry is out of bounds.
bool walk_entries(card* card, const UCHAR* area, ULONG* sys_at, ULONG* name_at)
{
    ms_card* ms = ms_block(card);
    // The entry count comes from the card, so it is checked before it controls the loop.
    if (area[0] != SIGNATURE0 || area[1] != SIGNATURE1 || area[4] < 1 || area[4] > MAX_ENTRIES)
        return false;
    bool sys = false, name = false;
    // Stops once both entries are found; entries with other ids are passed over.
    for (UCHAR i = 0; i < area[4] && !(sys && name); i++) {
        const attr_entry* e = reinterpret_cast<const attr_entry*>(area + ENTRY_TABLE + sizeof(attr_entry) * i);
        const ULONG address = be(e->address, 4), size = be(e->size, 4);
        if (e->id == ID_SYS_INFO || e->id == ID_SYS_INFO_XC) {
            tav_trace(TAV_DBG_MS, "sys_info_addr = 0x%x,sys_info_size = 0x%x\n", address, size);
            if (!entry_fits(address, size, MS_SYS_INFO_LEN))
                return false;
            if (e->id == ID_SYS_INFO_XC)
                ms->ms_type |= MS_TYPE_XC;
            *sys_at = address;
            sys = true;
        } else if (e->id == ID_MODEL_NAME) {
            tav_trace(TAV_DBG_MS, "model_name_addr = 0x%x,model_name_size = 0x%x\n", address, size);
            if (!entry_fits(address, size, MS_MODEL_NAME_LEN))
                return false;
            *name_at = address;
            name = true;
        }
    }
    return sys && name;
}

} // namespace

int ms_read_attr_info(cr* cr, card* card)
{
    ms_card* ms = ms_block(card);
    // WRITE_REG carries no register address of its own, so the window has to be set before the
    // parameters are written.
    if (ms_set_rw_reg_addr(cr, card, 0x01, 2, MS_CARD_SYS_PARAM, 7) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    // The first byte selects the bus width, 0x40 once the card is on the 8-bit bus. The third is
    // the sector count and must match what read_area transfers.
    const UCHAR params[7] = {UCHAR((ms->ms_type & MS_TYPE_8BIT) ? 0x40 : 0x00), 0x00, AREA_SECTORS, 0, 0, 0, 0};
    int i = 0;
    while (i < 3 && ms_write_bytes(cr, card, MS_TPC_WRITE_REG, 7, MS_NO_WAIT, params, sizeof(params)) != 0)
        i++;
    if (i == 3) {
        CR_FAIL(cr);
        return 1;
    }
    PUCHAR area = static_cast<PUCHAR>(tr_pcie_alloc_dma_buf(cr, AREA_SIZE));
    if (area == nullptr) {
        CR_FAIL(cr);
        return CR_NO_BUFFER;
    }
    ULONG sys_at = 0, name_at = 0;
    int result = read_area(cr, card, area);
    if (result == 0 && !walk_entries(card, area, &sys_at, &name_at)) {
        CR_FAIL(cr);
        result = 1;
    }
    if (result != 0) {
        tr_pcie_free_dma_buf(cr, area);
        return result;
    }
    // entry_fits has guaranteed 96 bytes from here, which covers every SI_ offset; the id, for
    // one, ends at 64 + 16 = 80.
    const UCHAR* si = area + sys_at;
    const bool xc = (ms->ms_type & MS_TYPE_XC) != 0;
    // XC cards use four-byte fields and keep the block size at another offset. On other cards,
    // bytes 00 20 at offset 2 and 0F 00 at offset 6 give 32 and 3840, a capacity of 122880.
    const ULONG total = xc ? be(si + SI_TOTAL_BLOCKS, 4) : be(si + SI_TOTAL_BLOCKS, 2);
    const ULONG block = xc ? be(si + SI_XC_BLOCK_SIZE, 4) : be(si + SI_BLOCK_SIZE, 2);
    if (xc)
        tav_trace(TAV_DBG_MS, "xc_total_blk = 0x%x, xc_blk_size = 0x%x\n", total, block);
    else
        tav_trace(TAV_DBG_MS, "total_blk = 0x%x, blk_size = 0x%x\n", total, block);
    const UCHAR cls = si[SI_CLASS], device_type = si[SI_DEVICE_TYPE], sub_class = si[SI_SUB_CLASS];
    tav_trace(TAV_DBG_MS, "class_code = 0x%x, device_type = 0x%x,sub_class = 0x%x\n", cls, device_type, sub_class);
    RtlCopyMemory(ms->sys_info, si, MS_SYS_INFO_LEN);
    RtlCopyMemory(ms->id_info, si + SI_ID, MS_ID_INFO_LEN);
    tav_trace(TAV_DBG_MS, "MSPro ID:\n");
    RtlCopyMemory(ms->model_name, area + name_at, MS_MODEL_NAME_LEN);
    // si points into the buffer, so whatever is needed later has been copied out by now.
    tr_pcie_free_dma_buf(cr, area);
    // The class must agree with the entry id that was found: 3 for XC, 2 otherwise.
    if (cls != (xc ? 3 : 2) || device_type > 3 || (sub_class & 0xC0)) {
        CR_FAIL(cr);
        return 1;
    }
    // Device types 1 to 3 make the card write-protected; type 0 leaves the flag alone.
    if (device_type != 0)
        card_set_flag(card, CARD_WP);
    tav_trace(TAV_DBG_MS, "class_code: 0x%x, device_type: 0x%x,sub_class: 0x%x\n", cls, device_type, sub_class);
    // XC: the product is taken as an unsigned 32-bit value (the card's own limit).
    card->capacity = xc ? ULONG(block * total) : ULONGLONG(block) * total;
    return 0;
}
