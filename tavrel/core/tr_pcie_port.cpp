// The host register window and the chip's register port (one register access at a time).
#include "tr_pcie.h"

#include "frame/trace.h"

namespace {

// Bit 31 starts an access when written and reads back as 1 until the chip has finished, so
// PORT_BUSY and PORT_READ share a value; bit 30 turns the access into a write.
constexpr ULONG PORT_BUSY = 0x80000000;
constexpr ULONG PORT_READ = 0x80000000;
constexpr ULONG PORT_WRITE = 0xC0000000;
constexpr ULONG PORT_POLLS = 1024;

// Polls the port until the chip has finished; FALSE after PORT_POLLS reads.
BOOLEAN port_wait(transport* tr, ULONG* value)
{
    for (ULONG i = 0; i < PORT_POLLS; i++) {
        *value = tr_pcie_host_read(tr, HOST_REG_PORT);
        if ((*value & PORT_BUSY) == 0)
            return TRUE;
    }
    return FALSE;
}

BOOLEAN port_usable(transport* tr)
{
    return tr != nullptr && tr->extra != nullptr && tr_pcie(tr)->reg_base != nullptr;
}

} // namespace

// Checks nothing itself: extra and reg_base must be set before the call, which port_usable ensures
// for the register port functions below.
ULONG tr_pcie_host_read(transport* tr, ULONG offset)
{
    return READ_REGISTER_ULONG(reinterpret_cast<PULONG>(tr_pcie(tr)->reg_base + offset));
}

void tr_pcie_host_write(transport* tr, ULONG offset, ULONG value)
{
    WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(tr_pcie(tr)->reg_base + offset), value);
    // Keeps later memory accesses from being moved ahead of the register write.
    KeMemoryBarrier();
}

int tr_pcie_rd_reg(transport* tr, USHORT addr, UCHAR* value)
{
    if (value == nullptr || !port_usable(tr))
        return TR_PORT_MISMATCH;
    *value = 0;
    // Only the low 14 address bits travel: 0xFD50 becomes 0x3D50, giving the port word 0xBD500000.
    tr_pcie_host_write(tr, HOST_REG_PORT, PORT_READ | ULONG(addr & 0x3FFF) << 16);
    ULONG port = 0;
    if (!port_wait(tr, &port)) {
        tav_trace(TAV_DBG_ERROR, "read register timeout\n");
        return TR_PORT_READ_TIMEOUT;
    }
    *value = UCHAR(port);
    return 0;
}

int tr_pcie_wr_reg(transport* tr, USHORT addr, UCHAR mask, UCHAR value)
{
    if (!port_usable(tr))
        return TR_PORT_MISMATCH;
    tr_pcie_host_write(tr, HOST_REG_PORT, PORT_WRITE | ULONG(addr & 0x3FFF) << 16 | ULONG(mask) << 8 | value);
    ULONG port = 0;
    if (!port_wait(tr, &port)) {
        tav_trace(TAV_DBG_ERROR, "write register timeout\n");
        return TR_PORT_WRITE_TIMEOUT;
    }
    // The finished port word's low byte must equal value in all eight bits, whatever the mask
    // selected.
    if (UCHAR(port) != value) {
        tav_trace(TAV_DBG_ERROR, "write register fail\n");
        return TR_PORT_MISMATCH;
    }
    return 0;
}
