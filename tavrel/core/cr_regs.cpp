// The register port, the PHY window, the configuration window and the configuration
// sequences built on it, and the host image of the UHS-II configuration registers.
#include "cr_regs.h"

#include "cr.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "transport.h"

namespace {

constexpr ULONG PORT_START = 0x80000000;
constexpr ULONG PORT_WRITE = 0x40000000;

PUCHAR window(cr* cr) { return tr_pcie(cr->tr)->reg_base; }

// Polls the port until the chip clears the start bit; FALSE after the last poll.
BOOLEAN port_wait(cr* cr, ULONG* value)
{
    for (ULONG i = 0; i < CR_PORT_POLLS; i++) {
        *value = cr_host_read(cr, HOST_REG_PORT);
        if ((*value & PORT_START) == 0)
            return TRUE;
        if (cr->option.delay_for_rw_reg != 0)
            tav_stall_ms(cr->option.delay_for_rw_reg);
    }
    return FALSE;
}

// Polls a window's busy bit 7 through the register slots; FALSE after `polls` reads or
// at a read that failed (its zero is no answer of the window).
BOOLEAN window_wait(cr* cr, USHORT ctl, ULONG polls)
{
    for (ULONG i = 0; i < polls; i++) {
        UCHAR v = 0;
        if (cr_rd_reg(cr, ctl, &v) != 0)
            return FALSE;
        if ((v & 0x80) == 0)
            return TRUE;
    }
    return FALSE;
}

UCHAR function_bits(cr* cr) { return UCHAR((tr_pcie(cr->tr)->function & 3) << 4); }

// Dwords a byte range of configuration space spans.
ULONG dword_count(USHORT addr, ULONG length)
{
    ULONG n = (length + (addr & 3)) / 4;
    if (((addr + length) & 3) != 0)
        n++;
    return n;
}

} // namespace

ULONG cr_host_read(cr* cr, ULONG offset)
{
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(window(cr) + offset));
}

void cr_host_write(cr* cr, ULONG offset, ULONG value)
{
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(window(cr) + offset), value);
}

int cr_common_rd_reg(cr* cr, USHORT addr, UCHAR* value)
{
    *value = 0;
    cr_host_write(cr, HOST_REG_PORT, PORT_START | ULONG(addr & 0x3FFF) << 16);
    KeMemoryBarrier();
    ULONG port = 0;
    if (!port_wait(cr, &port)) {
        cr->tr->hw_err = 1;
        TAV_TRACE(TAV_DBG_ERROR, "read 0x%04x failed\n", addr);
        CR_FAIL(cr);
        return CR_PORT_TIMEOUT;
    }
    *value = UCHAR(port);
    return 0;
}

int cr_common_wr_reg(cr* cr, USHORT addr, UCHAR mask, UCHAR value)
{
    cr_host_write(cr, HOST_REG_PORT, PORT_START | PORT_WRITE | ULONG(addr & 0x3FFF) << 16 | ULONG(mask) << 8 | value);
    KeMemoryBarrier();
    ULONG port = 0;
    if (!port_wait(cr, &port)) {
        if (dbg & 1) {
            WRITE_REGISTER_UCHAR(window(cr) + HOST_TRIGGER, 0xFF);
            KeMemoryBarrier();
            WRITE_REGISTER_UCHAR(window(cr) + HOST_TRIGGER, 0x00);
            KeMemoryBarrier();
            TAV_TRACE(TAV_DBG_ERROR, "Catch Trigger\n");
        }
        cr->tr->hw_err = 1;
        TAV_TRACE(TAV_DBG_ERROR, "write 0x%04x to 0x%x failed\n", addr, value);
        CR_FAIL(cr);
        return CR_PORT_TIMEOUT;
    }
    // The write succeeded when the bits under the mask read back as written; the register's
    // other bits keep whatever they held (comparing them too would report every masked
    // write to a register with other bits set as failed).
    if ((UCHAR(port) & mask) != (value & mask)) {
        TAV_TRACE(TAV_DBG_ERROR, "write 0x%04x to 0x%x failed\n", addr, value);
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    return 0;
}

int cr_phy_window_read(cr* cr, UCHAR address, UCHAR command, USHORT* value)
{
    cr_wr_reg(cr, REG_PHY_ADDR, 0xFF, address);
    cr_wr_reg(cr, REG_PHY_CTL, 0xFF, command);
    if (!window_wait(cr, REG_PHY_CTL, CR_PHY_POLLS)) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    // A data byte that could not be read is no part of the register's value.
    UCHAR lo = 0, hi = 0;
    const int r = cr_rd_reg(cr, REG_PHY_DATA0, &lo) != 0 ? 1 : cr_rd_reg(cr, REG_PHY_DATA1, &hi);
    if (r != 0) {
        *value = 0;
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    *value = USHORT(hi << 8 | lo);
    return 0;
}

int cr_phy_window_write(cr* cr, UCHAR address, UCHAR command, USHORT value)
{
    cr_wr_reg(cr, REG_PHY_DATA0, 0xFF, UCHAR(value));
    cr_wr_reg(cr, REG_PHY_DATA1, 0xFF, UCHAR(value >> 8));
    cr_wr_reg(cr, REG_PHY_ADDR, 0xFF, address);
    cr_wr_reg(cr, REG_PHY_CTL, 0xFF, command);
    if (!window_wait(cr, REG_PHY_CTL, CR_PHY_POLLS)) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    return 0;
}

int cr_common_rd_phy16(cr* cr, UCHAR reg, USHORT* value) { return cr_phy_window_read(cr, reg, 0x80, value); }

int cr_common_wr_phy16(cr* cr, UCHAR reg, USHORT value) { return cr_phy_window_write(cr, reg, 0x81, value); }

// A configuration access fails (1) when the window never reports it finished (a stuck
// port times out there too) or a data byte cannot be read: a dword read that did not
// happen must not be taken for the chip's value.
int cr_common_rd_cfg32(cr* cr, USHORT addr, ULONG* value)
{
    *value = 0;
    cr_wr_reg(cr, REG_CFG_ADDR0, 0xFF, UCHAR(addr));
    cr_wr_reg(cr, REG_CFG_ADDR1, 0xFF, UCHAR(addr >> 8));
    cr_wr_reg(cr, REG_CFG_CTL, 0xFF, UCHAR(0x80 | function_bits(cr)));
    bool ok = window_wait(cr, REG_CFG_CTL, CR_PORT_POLLS);
    ULONG v = 0;
    for (int i = 0; ok && i < 4; i++) {
        UCHAR b = 0;
        ok = cr_rd_reg(cr, USHORT(REG_CFG_DATA0 + i), &b) == 0;
        v |= ULONG(b) << (8 * i);
    }
    if (!ok) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    *value = v;
    return 0;
}

int cr_common_wr_cfg32(cr* cr, USHORT addr, ULONG byte_enables, ULONG value)
{
    UCHAR enabled = 0;
    for (int i = 0; i < 4; i++) {
        const UCHAR enable = UCHAR(byte_enables >> (8 * i));
        if (enable == 0)
            continue;
        cr_wr_reg(cr, USHORT(REG_CFG_DATA0 + i), 0xFF, UCHAR(UCHAR(value >> (8 * i)) & enable));
        enabled |= UCHAR(1 << i);
    }
    if (enabled == 0)
        return 0;
    cr_wr_reg(cr, REG_CFG_ADDR0, 0xFF, UCHAR(addr));
    cr_wr_reg(cr, REG_CFG_ADDR1, 0xFF, UCHAR(addr >> 8));
    cr_wr_reg(cr, REG_CFG_CTL, 0xFF, UCHAR(0x80 | function_bits(cr) | enabled));
    if (!window_wait(cr, REG_CFG_CTL, CR_PORT_POLLS)) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    return 0;
}

int cr_common_rd_cfg_seq(cr* cr, USHORT addr, UCHAR* out, ULONG length)
{
    const ULONG n = dword_count(addr, length);
    TAV_TRACE(TAV_DBG_CHIP, "<--\n");
    TAV_TRACE(TAV_DBG_CHIP, "dw_len = %d\n", n);
    auto* dw = static_cast<ULONG*>(tav_alloc_buffer(LONG(n * sizeof(ULONG))));
    if (dw == nullptr) {
        CR_FAIL(cr);
        return CR_NO_DATA;
    }
    const USHORT first = USHORT(addr - (addr & 3));
    for (ULONG i = 0; i < n; i++) {
        if (cr_rd_cfg32(cr, USHORT(first + 4 * i), &dw[i]) != 0) {
            tav_free_pool(dw);
            CR_FAIL(cr);
            return CR_FAIL_STEP;
        }
    }
    const ULONG skip = addr & 3;
    for (ULONG i = 0; i < length; i++)
        out[i] = UCHAR(dw[(skip + i) / 4] >> (8 * ((skip + i) % 4)));
    tav_free_pool(dw);
    return 0;
}

int cr_common_wr_cfg_seq(cr* cr, USHORT addr, const UCHAR* data, ULONG length)
{
    if (data == nullptr) {
        CR_FAIL(cr);
        return CR_NO_DATA;
    }
    const ULONG n = dword_count(addr, length);
    auto* values = static_cast<ULONG*>(tav_alloc_buffer(LONG(2 * n * sizeof(ULONG))));
    if (values == nullptr) {
        CR_FAIL(cr);
        return CR_NO_DATA;
    }
    ULONG* enables = values + n;
    RtlZeroMemory(values, 2 * n * sizeof(ULONG));
    const ULONG skip = addr & 3;
    for (ULONG i = 0; i < length; i++) {
        const ULONG shift = 8 * ((skip + i) % 4);
        values[(skip + i) / 4] |= ULONG(data[i]) << shift;
        enables[(skip + i) / 4] |= 0xFFul << shift;
    }
    const USHORT first = USHORT(addr - skip);
    int result = 0;
    for (ULONG i = 0; i < n && result == 0; i++) {
        if (cr_wr_cfg32(cr, USHORT(first + 4 * i), enables[i], values[i]) != 0) {
            CR_FAIL(cr);
            result = CR_FAIL_STEP;
        }
    }
    tav_free_pool(values);
    return result;
}

// The host image is reached one register at a time; the first register the port fails
// ends the access with that failure (a zero read from a failed port is not the image's).
int cr_comm_rd_sd40_cfg(cr* cr, USHORT offset, UCHAR* out, ULONG count)
{
    for (ULONG i = 0; i < count; i++) {
        const int r = cr_rd_reg(cr, USHORT(offset - SD40_IMAGE_DISTANCE + i), &out[i]);
        if (r != 0)
            return r;
    }
    return 0;
}

int cr_comm_wr_sd40_cfg(cr* cr, USHORT offset, const UCHAR* data, ULONG count)
{
    for (ULONG i = 0; i < count; i++) {
        const int r = cr_wr_reg(cr, USHORT(offset - SD40_IMAGE_DISTANCE + i), 0xFF, data[i]);
        if (r != 0)
            return r;
    }
    return 0;
}

// A poll that could not read the dword fails the wait with the read's result: its zero
// would read as "not busy".
int wait_cfg_indirect_done(cr* cr, int write)
{
    const ULONG busy = write ? 0x40000000u : 0x80000000u;
    for (int i = 0; i < 1000; i++) {
        ULONG v = 0;
        const int r = cr_rd_cfg32(cr, 0x820, &v);
        if (r != 0)
            return r;
        if ((v & busy) == 0)
            return 0;
        tav_stall_us(1);
    }
    return CR_WAIT_TIMEOUT;
}

// Slot wrappers.
#define CR_SLOT(slot, deflt, ...) \
    return cr->ops != nullptr && cr->ops->slot != nullptr ? cr->ops->slot(cr, __VA_ARGS__) : deflt(cr, __VA_ARGS__)

int cr_rd_reg(cr* cr, USHORT addr, UCHAR* value) { CR_SLOT(rd_reg, cr_common_rd_reg, addr, value); }
int cr_wr_reg(cr* cr, USHORT addr, UCHAR mask, UCHAR value) { CR_SLOT(wr_reg, cr_common_wr_reg, addr, mask, value); }
int cr_rd_phy16(cr* cr, UCHAR reg, USHORT* value) { CR_SLOT(rd_phy16, cr_common_rd_phy16, reg, value); }
int cr_wr_phy16(cr* cr, UCHAR reg, USHORT value) { CR_SLOT(wr_phy16, cr_common_wr_phy16, reg, value); }
int cr_rd_cfg32(cr* cr, USHORT addr, ULONG* value) { CR_SLOT(rd_cfg32, cr_common_rd_cfg32, addr, value); }
int cr_wr_cfg32(cr* cr, USHORT addr, ULONG be, ULONG value) { CR_SLOT(wr_cfg32, cr_common_wr_cfg32, addr, be, value); }
int cr_rd_cfg_seq(cr* cr, USHORT addr, UCHAR* out, ULONG len) { CR_SLOT(rd_cfg_seq, cr_common_rd_cfg_seq, addr, out, len); }
int cr_wr_cfg_seq(cr* cr, USHORT addr, const UCHAR* data, ULONG len)
{
    CR_SLOT(wr_cfg_seq, cr_common_wr_cfg_seq, addr, data, len);
}
int cr_rd_sd40_cfg(cr* cr, USHORT off, UCHAR* out, ULONG n) { CR_SLOT(rd_sd40_cfg, cr_comm_rd_sd40_cfg, off, out, n); }
int cr_wr_sd40_cfg(cr* cr, USHORT off, const UCHAR* data, ULONG n)
{
    CR_SLOT(wr_sd40_cfg, cr_comm_wr_sd40_cfg, off, data, n);
}

int cr_rd_cfg8(cr* cr, USHORT addr, UCHAR* value)
{
    ULONG dw = 0;
    const int r = cr_rd_cfg32(cr, USHORT(addr & ~3), &dw);
    *value = UCHAR(dw >> (8 * (addr & 3)));
    return r;
}

int cr_wr_cfg8(cr* cr, USHORT addr, UCHAR value)
{
    const ULONG shift = 8 * (addr & 3);
    return cr_wr_cfg32(cr, USHORT(addr & ~3), 0xFFul << shift, ULONG(value) << shift);
}

int cr_update_phy16(cr* cr, UCHAR reg, USHORT keep_mask, USHORT set_bits)
{
    USHORT v = 0;
    const int r = cr_rd_phy16(cr, reg, &v);
    if (r != 0)
        return r;
    return cr_wr_phy16(cr, reg, USHORT((v & keep_mask) | set_bits));
}

int cr_update_sd40_cfg(cr* cr, USHORT offset, UCHAR keep_mask, UCHAR set_bits)
{
    UCHAR v = 0;
    const int r = cr_rd_sd40_cfg(cr, offset, &v, 1);
    if (r != 0)
        return r;
    v = UCHAR((v & keep_mask) | set_bits);
    return cr_wr_sd40_cfg(cr, offset, &v, 1);
}

// A byte that could not be read leaves a void entry (kind 0 in byte 3, which the chip
// skips) rather than one that would load a zero into the configuration space at every
// autoload.
int cr_save_cfg_to_autoload(cr* cr, USHORT entry, USHORT addr, UCHAR function)
{
    ULONG dw = 0;
    const int r = cr_rd_cfg32(cr, USHORT(addr & ~3), &dw);
    if (r != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "configuration byte 0x%x not read, autoload entry 0x%x left void\n", addr, entry);
        cr_wr_reg(cr, USHORT(entry + 3), 0xFF, 0);
        return r;
    }
    cr_wr_reg(cr, entry, 0xFF, UCHAR(dw >> (8 * (addr & 3))));
    cr_wr_reg(cr, USHORT(entry + 1), 0xFF, UCHAR(1 << (addr & 3) | (function & 3) << 4));
    cr_wr_reg(cr, USHORT(entry + 2), 0xFF, UCHAR(addr >> 2));
    cr_wr_reg(cr, USHORT(entry + 3), 0xFF, UCHAR(((addr >> 10) & 0x3F) | 0x80));
    return 0;
}

void cr_set_autoload_entry(cr* cr, USHORT addr, UCHAR byte_enables, UCHAR data, USHORT entry)
{
    cr_wr_reg(cr, entry, 0xFF, data);
    cr_wr_reg(cr, USHORT(entry + 1), 0xFF, byte_enables);
    cr_wr_reg(cr, USHORT(entry + 2), 0xFF, UCHAR(addr));
    cr_wr_reg(cr, USHORT(entry + 3), 0xFF, UCHAR(addr >> 8 | 0xC0));
}
