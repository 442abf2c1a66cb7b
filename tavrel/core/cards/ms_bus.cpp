// The Memory Stick bus engine: one TPC per register batch (no data, a few bytes through
// the page buffer, or pages through DMA), the result register turned into err_code, and
// the register window, SET_CMD, EX_SET_CMD, status registers and INT polling built on them.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/cr_set.h"
#include "core/failure_ring.h"
#include "core/tr_pcie.h"
#include "frame/trace.h"
#include "ms_protocol.h"

namespace {

transport* tr_of(cr* cr) { return cr->tr; }

bool is_write_tpc(UCHAR tpc) { return (tpc & 0x08) != 0; }

bool is_pro(const card* card) { return (static_cast<const ms_card*>(card->extra)->ms_type & MS_TYPE_PRO_MASK) == MS_TYPE_PRO; }

// The register writes that start one TPC, ended by the check of the end bit.
void add_tpc(transport* tr, UCHAR tpc, UCHAR count, UCHAR cfg, UCHAR mode)
{
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, MS_REG_TPC, 0xFF, tpc);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, MS_REG_BYTE_CNT, 0xFF, count);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_MS_TRANS_CFG, 0xFF, cfg);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, 0xFD5B, 0x01, 0x01);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, MS_REG_TRANSFER, 0xFF, UCHAR(mode | MS_TRANSFER_START));
    tr_pcie_add_cmd(tr, HOST_CMD_CHECK, MS_REG_TRANSFER, MS_TRANSFER_END, MS_TRANSFER_END);
}

// The error code of a failed short transaction from the result register R.
UCHAR classify(const card* card, UCHAR tpc, UCHAR r)
{
    if (is_write_tpc(tpc) && is_pro(card) && !(r & MS_WAIT_INT) && (r & (MS_RES_CMDNK | MS_RES_ERR)))
        return MS_ERR_CMDNK;
    if (!is_write_tpc(tpc) && (r & MS_RES_CRC))
        return MS_ERR_CRC;
    return MS_ERR_TIMEOUT;
}

// The engine ends a TPC whose data arrived with a bad CRC, or whose handshake or INT never
// came, like any other: the end bit is set and the batch runs on. Only the result register
// tells, so a short transaction reads it at the end of its batch and fails on these bits
// (its page-buffer bytes are no data of the card then).
bool bus_failed(UCHAR r) { return (r & (MS_RES_CRC | MS_RES_TIMEOUT)) != 0; }

// After a failed short transaction: the result register, the error cleared, the code kept.
int short_failed(cr* cr, card* card, UCHAR tpc)
{
    UCHAR r = 0;
    ms_get_trans_cfg(cr, &r);
    tav_trace(TAV_DBG_MS, "REG_MS_TRANS_CFG: 0x%02x\n", r);
    ms_clear_error(cr);
    ms_block(card)->err_code = classify(card, tpc, r);
    CR_FAIL(cr);
    return 1;
}

} // namespace

#define MS_SLOT(slot) (cr->ms_ops_prot != nullptr && cr->ms_ops_prot->slot != nullptr)

int ms_parse_error_code(cr* cr)
{
    CR_FAIL(cr);
    return 1;
}

int ms_clear_error(cr* cr)
{
    if (MS_SLOT(clear_error))
        return cr->ms_ops_prot->clear_error(cr);
    return cr_wr_reg(cr, MS_REG_STOP, 0x88, 0x88);
}

int ms_get_trans_cfg(cr* cr, UCHAR* value)
{
    if (MS_SLOT(get_trans_cfg))
        return cr->ms_ops_prot->get_trans_cfg(cr, value);
    return cr_rd_reg(cr, REG_MS_TRANS_CFG, value);
}

int ms_read_ppbuf(cr* cr, PUCHAR buf, ULONG offset, ULONG count)
{
    if (MS_SLOT(read_ppbuf))
        return cr->ms_ops_prot->read_ppbuf(cr, buf, offset, count);
    for (ULONG i = 0; i < count; i++)
        cr_rd_reg(cr, USHORT(MS_REG_PAGE_BUFFER + offset + i), &buf[i]);
    return 0;
}

int ms_transfer_tpc(cr* cr, card* card, UCHAR mode, UCHAR tpc, UCHAR count, UCHAR cfg)
{
    if (MS_SLOT(transfer_tpc))
        return cr->ms_ops_prot->transfer_tpc(cr, card, mode, tpc, count, cfg);
    transport* tr = tr_of(cr);
    ms_card* ms = ms_block(card);
    tr_pcie_init_cmd(tr);
    add_tpc(tr, tpc, count, cfg, mode);
    tr_pcie_add_cmd(tr, HOST_CMD_READ, REG_MS_TRANS_CFG, 0, 0);
    if (tr_pcie_send_cmd(tr, TR_CARD_MS, MS_TPC_TIMEOUT) != 0) {
        ms_clear_error(cr);
        ms->err_code = MS_ERR_TIMEOUT;
        return ms_parse_error_code(cr);
    }
    const UCHAR r = tr_pcie(tr)->cmd_buf[1]; // the one read entry
    if (is_write_tpc(tpc)) {
        if (is_pro(card) && !(r & MS_WAIT_INT) && (r & (MS_RES_CMDNK | MS_RES_ERR))) {
            ms->err_code = MS_ERR_CMDNK;
            return ms_parse_error_code(cr);
        }
    } else if (r & MS_RES_CRC) {
        ms->err_code = MS_ERR_CRC;
        return ms_parse_error_code(cr);
    }
    if (r & MS_RES_TIMEOUT) {
        ms_clear_error(cr);
        ms->err_code = MS_ERR_TIMEOUT;
        return ms_parse_error_code(cr);
    }
    return 0;
}

// The engine puts a TPC's bytes into the page buffer in bus order, byte i at offset i,
// whatever the count: an odd length's last byte is at offset n - 1 (offset n holds no
// byte of this TPC).
int ms_read_bytes(cr* cr, card* card, UCHAR tpc, UCHAR count, UCHAR cfg, PUCHAR buf, ULONG len)
{
    if (MS_SLOT(read_bytes))
        return cr->ms_ops_prot->read_bytes(cr, card, tpc, count, cfg, buf, len);
    if (buf == nullptr || len == 0 || len > 256) {
        CR_FAIL(cr);
        return CR_NO_BUFFER;
    }
    transport* tr = tr_of(cr);
    tr_pcie_init_cmd(tr);
    add_tpc(tr, tpc, count, cfg, MS_MODE_READ_BYTES);
    for (ULONG i = 0; i < len; i++)
        tr_pcie_add_cmd(tr, HOST_CMD_READ, USHORT(MS_REG_PAGE_BUFFER + i), 0, 0);
    tr_pcie_add_cmd(tr, HOST_CMD_READ, REG_MS_TRANS_CFG, 0, 0);
    if (tr_pcie_send_cmd(tr, TR_CARD_MS, MS_TPC_TIMEOUT) != 0 || bus_failed(tr_pcie(tr)->cmd_buf[1 + len]))
        return short_failed(cr, card, tpc);
    RtlCopyMemory(buf, tr_pcie(tr)->cmd_buf + 1, len);
    if (tpc == MS_TPC_READ_SHORT_DATA && len == 8)
        tav_trace(TAV_DBG_MS, "Read format progress:\n");
    return 0;
}

int ms_write_bytes(cr* cr, card* card, UCHAR tpc, UCHAR count, UCHAR cfg, const UCHAR* buf, ULONG len)
{
    if (MS_SLOT(write_bytes))
        return cr->ms_ops_prot->write_bytes(cr, card, tpc, count, cfg, buf, len);
    if (buf == nullptr || len < count) {
        CR_FAIL(cr);
        return CR_NO_BUFFER;
    }
    transport* tr = tr_of(cr);
    tr_pcie_init_cmd(tr);
    for (ULONG i = 0; i < count; i++)
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, USHORT(MS_REG_PAGE_BUFFER + i), 0xFF, buf[i]);
    if (count % 2 == 1)
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, USHORT(MS_REG_PAGE_BUFFER + count), 0xFF, 0xFF);
    add_tpc(tr, tpc, count, cfg, MS_MODE_WRITE_BYTES);
    tr_pcie_add_cmd(tr, HOST_CMD_READ, REG_MS_TRANS_CFG, 0, 0);
    if (tr_pcie_send_cmd(tr, TR_CARD_MS, MS_TPC_TIMEOUT) != 0 || bus_failed(tr_pcie(tr)->cmd_buf[1]))
        return short_failed(cr, card, tpc);
    return 0;
}

// Pages by DMA. A DMA that failed never counts as moved: any negative transport result
// fails the transfer with the direction's error code.
int ms_transfer_data(cr* cr, card* card, UCHAR mode, UCHAR tpc, USHORT sectors, UCHAR cfg, int mode_2k, int sg,
                     PVOID buf, ULONG len)
{
    if (MS_SLOT(transfer_data))
        return cr->ms_ops_prot->transfer_data(cr, card, mode, tpc, sectors, cfg, mode_2k, sg, buf, len);
    ms_card* ms = ms_block(card);
    if (buf == nullptr || len == 0 || (mode != MS_MODE_READ_MULTI && mode != MS_MODE_WRITE_MULTI)) {
        CR_FAIL(cr);
        return 1;
    }
    const bool read = mode == MS_MODE_READ_MULTI;
    transport* tr = tr_of(cr);
    tr_pcie_init_cmd(tr);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, MS_REG_TPC, 0xFF, tpc);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, MS_REG_SECTOR_HI, 0xFF, UCHAR(sectors >> 8));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, MS_REG_SECTOR_LO, 0xFF, UCHAR(sectors));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_MS_TRANS_CFG, 0xFF, cfg);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, MS_REG_CFG, MS_CFG_2K, mode_2k ? MS_CFG_2K : 0);
    cr_fill_dma_cmd(cr, ULONG(sectors) * 512, 0x20, read ? DATA_FROM_DEVICE : DATA_TO_DEVICE);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, MS_REG_TRANSFER, 0xFF, UCHAR(mode | MS_TRANSFER_START));
    tr_pcie_add_cmd(tr, HOST_CMD_CHECK, MS_REG_TRANSFER, MS_TRANSFER_END, MS_TRANSFER_END);
    tr_pcie_send_cmd_no_wait(tr);
    const int moved = tr_pcie_transfer_data(tr, TR_CARD_MS, buf, len, sg, read ? TR_FROM_CARD : TR_TO_CARD,
                                            ms_multi_sector_timeout(cr->option));
    if (moved < 0) {
        ms->err_code = read ? MS_ERR_READ : MS_ERR_WRITE;
        CR_FAIL(cr);
        return moved == TR_TIMEOUT ? CR_PORT_TIMEOUT : 1;
    }
    UCHAR r = 0;
    ms_get_trans_cfg(cr, &r);
    if (r & (MS_RES_CRC | MS_RES_TIMEOUT | MS_RES_CMDNK | MS_RES_ERR)) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int ms_set_rw_reg_addr(cr* cr, card* card, UCHAR read_start, UCHAR read_count, UCHAR write_start, UCHAR write_count)
{
    tav_trace(TAV_DBG_MS, "<--\n");
    const UCHAR window[4] = {read_start, read_count, write_start, write_count};
    for (int i = 0; i < 3; i++) {
        if (ms_write_bytes(cr, card, MS_TPC_SET_RW_REG_ADRS, 4, MS_NO_WAIT, window, sizeof(window)) == 0)
            return 0;
        ms_clear_error(cr);
    }
    CR_FAIL(cr);
    return 1;
}

int ms_set_cmd(cr* cr, card* card, UCHAR command, UCHAR cfg)
{
    return ms_write_bytes(cr, card, MS_TPC_SET_CMD, 1, cfg, &command, 1);
}

int ms_mspro_set_rw_cmd(cr* cr, card* card, ULONG address, USHORT count, UCHAR command)
{
    const UCHAR block[8] = {command,       UCHAR(count >> 8),    UCHAR(count),        UCHAR(address >> 24),
                            UCHAR(address >> 16), UCHAR(address >> 8), UCHAR(address), 0};
    for (int i = 0; i < 3; i++)
        if (ms_write_bytes(cr, card, MS_TPC_EX_SET_CMD, 7, MS_WAIT_INT, block, sizeof(block)) == 0)
            return 0;
    CR_FAIL(cr);
    return 1;
}

int ms_poll_int(cr* cr)
{
    transport* tr = tr_of(cr);
    tr_pcie_init_cmd(tr);
    tr_pcie_add_cmd(tr, HOST_CMD_CHECK, REG_MS_TRANS_CFG, MS_RES_CED, MS_RES_CED);
    tr_pcie_add_cmd(tr, HOST_CMD_READ, REG_MS_TRANS_CFG, 0, 0); // a check places no byte
    if (tr_pcie_send_cmd(tr, TR_CARD_MS, MS_TPC_TIMEOUT) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    if (tr_pcie(tr)->cmd_buf[1] & MS_RES_ERR) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int ms_check_trans_status(cr* cr)
{
    UCHAR transfer = 0, result = 0;
    if (cr_rd_reg(cr, MS_REG_TRANSFER, &transfer) != 0 || (transfer & MS_TRANSFER_ERROR))
        return 1;
    if (ms_get_trans_cfg(cr, &result) != 0 || (result & (MS_RES_CMDNK | MS_RES_ERR)))
        return 1;
    return 0;
}

int ms_read_status_reg(cr* cr, card* card)
{
    UCHAR status[2] = {};
    if (ms_set_rw_reg_addr(cr, card, MS_CARD_STATUS0, 2, 0, 0) != 0 ||
        ms_read_bytes(cr, card, MS_TPC_READ_REG, 2, MS_NO_WAIT, status, sizeof(status)) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    tav_trace(TAV_DBG_MS, "ms statusReg0=0x%x, statusReg1=0x%x\n", status[0], status[1]);
    if (status[1] & MS_STATUS1_UNCORRECTABLE) {
        ms_block(card)->err_code = MS_ERR_READ;
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

namespace {

// One page between the card and the host through the ring buffer and DMA.
int page_dma(cr* cr, UCHAR tpc, UCHAR cfg, UCHAR mode, PUCHAR buf, int direction)
{
    transport* tr = tr_of(cr);
    tr_pcie_init_cmd(tr);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, MS_REG_TPC, 0xFF, tpc);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_MS_TRANS_CFG, 0xFF, cfg);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, 0xFD5B, 0x01, 0x00);
    cr_fill_dma_cmd(cr, 512, 0x20, direction == TR_FROM_CARD ? DATA_FROM_DEVICE : DATA_TO_DEVICE);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, MS_REG_TRANSFER, 0xFF, UCHAR(mode | MS_TRANSFER_START));
    tr_pcie_add_cmd(tr, HOST_CMD_CHECK, MS_REG_TRANSFER, MS_TRANSFER_END, MS_TRANSFER_END);
    tr_pcie_send_cmd_no_wait(tr);
    const ULONG timeout = cr->option.timeout_more[0] != 0 ? cr->option.timeout_more[0] : 2000;
    return tr_pcie_transfer_data(tr, TR_CARD_MS, buf, 512, 0, direction, timeout);
}

} // namespace

int ms_read_page_data(cr* cr, card* card, srb* srb, UCHAR cfg, PUCHAR buf)
{
    if (MS_SLOT(read_page_data))
        return cr->ms_ops_prot->read_page_data(cr, card, srb, cfg, buf);
    return page_dma(cr, MS_TPC_READ_LONG_DATA, cfg, MS_MODE_READ_PAGE, buf, TR_FROM_CARD);
}

int ms_write_page_data(cr* cr, card* card, srb* srb, PUCHAR buf)
{
    if (MS_SLOT(write_page_data))
        return cr->ms_ops_prot->write_page_data(cr, card, srb, buf);
    return page_dma(cr, MS_TPC_WRITE_LONG_DATA, MS_WAIT_INT, MS_MODE_WRITE_PAGE, buf, TR_TO_CARD);
}
