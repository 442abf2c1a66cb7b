// The TPC primitives every Memory Stick exchange is made of: register reads
// and writes, commands with their INT check, page and short-data transfers.
#include "ms_host.h"
#include "ms_regs.h"
#include "../frame/pdx.h"
#include "../frame/trace.h"

namespace {

ULONG run(ms* ms, UCHAR code, PVOID buffer, ULONG len, UCHAR int_flag, USHORT blocks = 0,
          ULONG buf_type = MS_BUF_PIO)
{
    ms_tpc_req t = {};
    t.tpc = code;
    t.buffer = buffer;
    t.length = len;
    t.int_flag = int_flag;
    t.blocks = blocks;
    t.buf_type = buf_type;
    const ULONG err = mshc_wait_for_tpc(ms, &t);
    if (err) {
        ERR_RECORD(ms->pdx);
        TRACE("TPC %x: error %x, XXXXXXXXXXXXXXXX\n", code, err);
    }
    return err;
}

// A TPC with INT: the INT state is read afterwards.
ULONG run_with_int(ms* ms, UCHAR code, PVOID buffer, ULONG len, USHORT blocks = 0, ULONG buf_type = MS_BUF_PIO)
{
    // The INT state is read only after a successful transfer; on a TPC error int_resp keeps its
    // earlier value.
    const ULONG err = run(ms, code, buffer, len, 1, blocks, buf_type);
    return err ? err : ms_tpc_get_int(ms);
}

bool int_failed(const ms* ms) { return (ms->int_resp & (MS_INT_ERR | MS_INT_CMDNK)) != 0; }

} // namespace

ULONG ms_tpc_read(ms* ms, ULONG len, UCHAR code)
{
    // The answer replaces the previous contents of ms->resp, and a longer request is silently cut
    // to that buffer's size.
    if (len > sizeof(ms->resp))
        len = sizeof(ms->resp);
    // The low four bits of code select the TPC and bit 7 becomes int_flag: 0x84 would run READ_REG
    // with int_flag 1.
    return run(ms, code & 0x0F, ms->resp, len, code >> 7);
}

ULONG ms_tpc_read_reg(ms* ms, ULONG len) { return ms_tpc_read(ms, len, ms_tpc::READ_REG); }

ULONG ms_tpc_get_int(ms* ms)
{
    // Cleared first, so that a failed GET_INT leaves no stale bits for int_failed or the transfer
    // loops to act on.
    ms->int_resp = 0;
    if (ms->mcard.if_mode & MS_IF_PARALLEL) {
        ms->int_resp = chip_read8(ms->ioaddr, pq::REG_MS_INT);
        return 0;
    }
    const ULONG err = ms_tpc_read(ms, 1, ms_tpc::GET_INT);
    if (err)
        return err;
    const UCHAR v = ms->resp[0];
    // Translated to the order the parallel register uses, so callers test the same bits in both
    // modes: 0xA0 becomes MS_INT_CED with MS_INT_BREQ.
    ms->int_resp = static_cast<UCHAR>(((v & MS_GETINT_CMDNK) ? MS_INT_CMDNK : 0) | ((v & MS_GETINT_BREQ) ? MS_INT_BREQ : 0) |
                                      ((v & MS_GETINT_ERR) ? MS_INT_ERR : 0) | ((v & MS_GETINT_CED) ? MS_INT_CED : 0));
    return 0;
}

ULONG ms_tpc_write(ms* ms, const UCHAR* data, ULONG len, UCHAR code)
{
    // For SET_CMD the first data byte is examined, so len must be at least 1 there.
    const bool with_int = (code == ms_tpc::SET_CMD && data[0] != MS_CMD_RESET) || code == ms_tpc::EX_SET_CMD;
    UCHAR copy[16] = {};
    if (len > sizeof(copy))
        return 1;
    RtlCopyMemory(copy, data, len);
    return with_int ? run_with_int(ms, code, copy, len) : run(ms, code, copy, len, 0);
}

ULONG ms_tpc_set_rw_reg_adrs(ms* ms, UCHAR read_addr, UCHAR read_size, UCHAR write_addr, UCHAR write_size)
{
    const UCHAR window[4] = {read_addr, read_size, write_addr, write_size};
    return ms_tpc_write(ms, window, sizeof(window), ms_tpc::SET_RW_REG_ADRS);
}

ULONG ms_tpc_write_reg(ms* ms, const UCHAR* data, ULONG len) { return ms_tpc_write(ms, data, len, ms_tpc::WRITE_REG); }

ULONG ms_tpc_set_cmd(ms* ms, UCHAR cmd, BOOLEAN data_follows)
{
    const ULONG err = ms_tpc_write(ms, &cmd, 1, ms_tpc::SET_CMD);
    if (err)
        return err;
    // RESET ran without an INT read, so int_resp still describes an earlier command and must not
    // be judged here.
    if (cmd == MS_CMD_RESET)
        return 0;
    // A command without data must have been accepted; one with data following
    // is checked by the data transfer that follows.
    if (!data_follows)
        return int_failed(ms) ? 1 : 0;
    return 0;
}

// On success int_resp holds the state after the command, from which callers see whether the card
// asks for data (BREQ) or has finished (CED).
ULONG msi_pro_set_cmd_parameter(ms* ms, const UCHAR params[7])
{
    const ULONG err = ms_tpc_write(ms, params, 7, ms_tpc::EX_SET_CMD);
    if (err)
        return err;
    return int_failed(ms) ? 1 : 0;
}

// Unlike the page write, this does not fail on ERR or CMDNK; the caller has to test int_resp. With
// int_flag 0 that state is not refreshed at all.
ULONG ms_tpc_read_page_data(ms* ms, USHORT blocks, PVOID buffer, ULONG buf_type, UCHAR int_flag)
{
    return int_flag ? run_with_int(ms, ms_tpc::READ_PAGE_DATA, buffer, MS_PAGE, blocks, buf_type)
                    : run(ms, ms_tpc::READ_PAGE_DATA, buffer, MS_PAGE, 0, blocks, buf_type);
}

ULONG ms_tpc_write_page_data(ms* ms, USHORT blocks, PVOID buffer, ULONG buf_type)
{
    const ULONG err = run_with_int(ms, ms_tpc::WRITE_PAGE_DATA, buffer, MS_PAGE, blocks, buf_type);
    if (err)
        return err;
    return int_failed(ms) ? 1 : 0;
}

ULONG msi_pro_rw_short_data_tpc(ms* ms, BOOLEAN read, PUCHAR buffer, ULONG len)
{
    return run_with_int(ms, read ? ms_tpc::READ_SHORT_DATA : ms_tpc::WRITE_SHORT_DATA, buffer, len);
}

// The bytes arrive in ms->resp. As a side effect the write window now covers six registers from
// MS_REG_SYS_PARAM.
ULONG msi_read_reg(ms* ms, UCHAR address, UCHAR size)
{
    const ULONG err = ms_tpc_set_rw_reg_adrs(ms, address, size, MS_REG_SYS_PARAM, 6);
    return err ? err : ms_tpc_read_reg(ms, size);
}

ULONG msi_set_if_mode(ms* ms, UCHAR mode)
{
    // The card's register is written first, over the bus width still in force; switching the host
    // earlier would put the two on different widths for this very write. Setting MS_IF_PARALLEL
    // afterwards makes ms_tpc_get_int read the chip register instead of sending GET_INT.
    ULONG err = ms_tpc_set_rw_reg_adrs(ms, MS_REG_SYS_PARAM, 6, MS_REG_SYS_PARAM, 1);
    if (!err)
        err = ms_tpc_write_reg(ms, &mode, 1);
    if (err)
        return err;
    if (mode == MS_IF_PRO_4BIT) {
        chip_write8(ms->ioaddr, pq::REG_MS_BUS_WIDTH, pq::MS_BUS_4BIT);
        ms->mcard.if_mode |= MS_IF_PARALLEL;
    } else if (mode == MS_IF_PRO_8BIT) {
        chip_write8(ms->ioaddr, pq::REG_MS_BUS_WIDTH, pq::MS_BUS_8BIT);
        ms->mcard.if_mode |= MS_IF_PARALLEL;
    }
    return 0;
}
