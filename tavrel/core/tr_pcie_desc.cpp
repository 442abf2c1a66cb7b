// Building ADMA2 tables and ADMA3 chains in the descriptor area of the host command
// buffer. Every writer stays inside the area: a table or chain that does not fit is
// refused (the transfer then fails) instead of being cut short or written past the end.
#include "tr_pcie.h"
#include "tr_pcie_desc.h"

#include "cr.h"
#include "config/device_parameters.h"
#include "frame/device_ext.h"
#include "frame/trace.h"
#include "ids/kc_chips.h"

namespace {

void put32(PUCHAR at, ULONG value)
{
    for (int i = 0; i < 4; i++)
        at[i] = UCHAR(value >> (8 * i));
}

adma_layout chip_layout(const cr* cr)
{
    switch (cr->device_id) {
    case ids::KC51_DEVICE_ID:
    case ids::KC53_DEVICE_ID:
    case ids::KC32_DEVICE_ID:
        return adma_layout::A;
    default:
        return adma_layout::B;
    }
}

bool length_ext(const transport* tr)
{
    return tr->cr != nullptr && tr->cr->option.dma_len_ext_en != 0;
}

// The longest entry kc42 takes from one scatter/gather element; 0 (no cut) elsewhere.
ULONG entry_cut(transport* tr)
{
    if (tr->cr->device_id != ids::KC42_DEVICE_ID)
        return 0;
    const fdx* fdx = tr_pcie(tr)->fdx;
    const ULONG wanted = fdx != nullptr && fdx->CurrentPara != nullptr ? fdx->CurrentPara->max_len_sg_entry : 0;
    return wanted > PAGE_SIZE ? wanted : PAGE_SIZE;
}

// Byte offset in the descriptor area of scatter/gather entry n of the current table.
ULONG adma2_entry(ULONG n) { return n * sizeof(adma2_desc); }
ULONG adma3_entry(const tr_pcie_extra* x, ULONG n) { return ADMA3_CMD_AREA + x->adma3_offset + n * 8; }

// Splits the piece into chunks and stores one entry per chunk at `entry(n)`; only the
// piece's last chunk keeps the end bit of `attribute`. FALSE when an entry would not fit.
template <typename Entry>
BOOLEAN add_piece(transport* tr, adma_layout layout, ULONG pa, ULONG length, UCHAR attribute, Entry entry,
                  PCSTR text)
{
    tr_pcie_extra* x = tr_pcie(tr);
    const bool ext = length_ext(tr);
    const ULONG limit = ext ? ADMA_CHUNK_MAX_EXT : ADMA_CHUNK_MAX;
    do {
        const ULONG chunk = length < limit ? length : limit;
        const UCHAR attr = chunk == length ? attribute : UCHAR(attribute & ~ADMA2_ATTR_END_BIT);
        const ULONG at = entry(x->sg_count);
        if (x->sg_count >= ADMA2_MAX_DESCS || at + sizeof(adma2_desc) > DESC_AREA_SIZE) {
            tav_trace(TAV_DBG_ERROR, "descriptor area full at entry %u, transfer refused\n", x->sg_count);
            return FALSE;
        }
        const ULONG low = adma2_encode(layout, chunk, attr, ext);
        put32(x->desc_area + at, low);
        put32(x->desc_area + at + 4, pa);
        tav_trace(TAV_DBG_TRANSPORT, text, ULONGLONG(pa) << 32 | low);
        x->sg_count++;
        pa += chunk;
        length -= chunk;
    } while (length != 0);
    return TRUE;
}

} // namespace

BOOLEAN tr_pcie_add_sg_tbl(transport* tr, ULONG pa, ULONG length, UCHAR attribute)
{
    return add_piece(tr, chip_layout(tr->cr), pa, length, attribute, adma2_entry, "tr_pcie_add_sg_tbl val: 0x%llx \n");
}

BOOLEAN tr_pcie_adma3_add_sg_tbl(transport* tr, ULONG pa, ULONG length, UCHAR attribute)
{
    tav_trace(TAV_DBG_TRANSPORT, "addr=%#x, len=%#x\n", pa, length);
    const tr_pcie_extra* x = tr_pcie(tr);
    return add_piece(tr, adma_layout::A, pa, length, attribute, [x](ULONG n) { return adma3_entry(x, n); },
                     "tr_pcie_adma3_add_sg_tbl val: 0x%llx \n");
}

BOOLEAN tr_pcie_add_sg_element(transport* tr, ULONG pa, ULONG length, BOOLEAN last)
{
    const fdx* fdx = tr_pcie(tr)->fdx;
    const bool adma3 = fdx != nullptr && fdx->Xfer.DmaAdma3 != 0;
    auto add = [&](ULONG at, ULONG n, UCHAR attribute) {
        return adma3 ? tr_pcie_adma3_add_sg_tbl(tr, at, n, attribute) : tr_pcie_add_sg_tbl(tr, at, n, attribute);
    };
    const ULONG cut = entry_cut(tr);
    while (cut != 0 && length > cut) {
        tav_trace(TAV_DBG_TRANSPORT, "cut table length %#x to %#x \n", length, cut);
        if (!add(pa, cut, ADMA2_ATTR_TRAN))
            return FALSE;
        pa += cut;
        length -= cut;
    }
    return add(pa, length, last ? ADMA2_ATTR_END : ADMA2_ATTR_TRAN);
}

BOOLEAN tr_pcie_add_adma3_desc_header(transport* tr, ULONG type)
{
    tr_pcie_extra* x = tr_pcie(tr);
    if (x->adma3_hdr_count >= ADMA3_MAX_HDRS || ADMA3_CMD_AREA + x->adma3_offset >= DESC_AREA_SIZE) {
        tav_trace(TAV_DBG_ERROR, "ADMA3 header room full (%u items), chain refused\n", x->adma3_hdr_count);
        return FALSE;
    }
    PUCHAR item = x->desc_area + ADMA3_HDR_AREA + x->adma3_hdr_count * sizeof(adma3_desc_header);
    put32(item, type & 0xFF);
    put32(item + 4, x->desc_area_pa + ADMA3_CMD_AREA + x->adma3_offset);
    x->adma3_hdr_count++;
    return TRUE;
}

BOOLEAN tr_pcie_add_adma3_new_task(transport* tr, ULONG word0, ULONG word1, BOOLEAN first)
{
    tr_pcie_extra* x = tr_pcie(tr);
    if (first) {
        tr_pcie_host_write(tr, HOST_TASK_LIST, x->desc_area_pa + ADMA3_TASK_AREA);
        x->adma3_task_index = ADMA3_FIRST_TASK;
    }
    if (x->adma3_task_index < ADMA3_FIRST_TASK || x->adma3_task_index > ADMA3_LAST_TASK) {
        tav_trace(TAV_DBG_ERROR, "ADMA3 task room full, task refused\n");
        return FALSE;
    }
    PUCHAR entry = x->desc_area + x->adma3_task_index * sizeof(adma3_task);
    put32(entry, word0);
    put32(entry + 4, word1);
    x->adma3_task_index++;
    return TRUE;
}

void tr_pcie_add_adma3_cmd(transport* tr, ULONG offset, UCHAR byte)
{
    tr_pcie_extra* x = tr_pcie(tr);
    tav_trace(TAV_DBG_TRANSPORT, "add adma3 cmd offset=%#x, data=%#x\n", offset, byte);
    const ULONG at = ADMA3_CMD_AREA + x->adma3_offset + (offset & 0xFF);
    if (at >= DESC_AREA_SIZE) {
        tav_trace(TAV_DBG_ERROR, "ADMA3 command byte beyond the descriptor area dropped\n");
        return;
    }
    x->desc_area[at] = byte;
}

void tr_pcie_adma3_update_offset(transport* tr, ULONG n)
{
    tr_pcie_extra* x = tr_pcie(tr);
    const ULONG next = x->adma3_offset + (n & 0xFF);
    // The offset never leaves the area, so every later writer's bound check holds.
    x->adma3_offset = ADMA3_CMD_AREA + next <= DESC_AREA_SIZE ? next : DESC_AREA_SIZE - ADMA3_CMD_AREA;
}

void tr_pcie_reset_desc(transport* tr)
{
    tr_pcie_extra* x = tr_pcie(tr);
    x->sg_count = 0;
    x->adma3_hdr_count = 0;
    x->adma3_offset = 0;
}
