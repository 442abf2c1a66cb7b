// The host register window, the chip's register port (one register access at a time)
// and the legacy configuration port.
#include "tr_pcie.h"

#include "frame/trace.h"

namespace {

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

ULONG tr_pcie_host_read(transport* tr, ULONG offset)
{
    return READ_REGISTER_ULONG(reinterpret_cast<PULONG>(tr_pcie(tr)->reg_base + offset));
}

void tr_pcie_host_write(transport* tr, ULONG offset, ULONG value)
{
    WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(tr_pcie(tr)->reg_base + offset), value);
    KeMemoryBarrier();
}

int tr_pcie_rd_reg(transport* tr, USHORT addr, UCHAR* value)
{
    if (value == nullptr || !port_usable(tr))
        return TR_PORT_MISMATCH;
    *value = 0;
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
    if (UCHAR(port) != value) {
        tav_trace(TAV_DBG_ERROR, "write register fail\n");
        return TR_PORT_MISMATCH;
    }
    return 0;
}

int tr_pci_rd_cfg_byte(transport* tr, UCHAR bus, UCHAR device, UCHAR function, UCHAR reg, UCHAR* value)
{
    if (tr == nullptr || value == nullptr) {
        tav_trace(TAV_DBG_ERROR, "-><- tavx_read_pci_cfg_byte, illegal para\n");
        return -1;
    }
    const ULONG address =
        0x80000000 | ULONG(bus) << 16 | ULONG(device & 0x1F) << 11 | ULONG(function & 7) << 8 | (reg & 0xFC);
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR(0xCF8)), address);
    *value = READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(ULONG_PTR(0xCFC + (reg & 3))));
    tav_trace(TAV_DBG_PCICFG, "-><- tavx_read_pci_cfg_byte,data of %d %d %d 0x%x is 0x%x\n", bus, device, function,
              reg, *value);
    return 0;
}
