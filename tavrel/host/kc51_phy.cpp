// kc51's PHY: two banks of 16-bit registers behind the common PHY window, with the bank
// and the register's page coded into the window's address and command bytes. The `ops`
// PHY slots, which name a register without a bank, are refused on kc51.
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "kc51_chip.h"

namespace {

constexpr UCHAR PHY_CMD_READ = 0x80;
constexpr UCHAR PHY_CMD_WRITE_PAGED = 0xC0; // from IC version 2: 0x80 | page, 0xC0 | page
constexpr UCHAR PHY_CMD_WRITE = 0x81;       // before: 0x80 | page << 1, 0x81 | page << 1

USHORT address_word(USHORT bank, UCHAR reg)
{
    if (bank == KC51_PHY_BANK_D)
        return USHORT(KC51_PHY_BANK_D | (reg + 0x20));
    if (bank == KC51_PHY_BANK_A)
        return USHORT(KC51_PHY_BANK_A | reg);
    return reg;
}

} // namespace

kc51_phy_coding kc51_phy_code(const cr* cr, USHORT bank, UCHAR reg)
{
    const USHORT a = address_word(bank, reg);
    const UCHAR page = UCHAR((a >> 5) & 0x1F);
    kc51_phy_coding c{};
    c.address = UCHAR(((a >> 8) & 0xC0) | (a & 0x1F));
    if (cr->ic_version >= 2) {
        c.read_cmd = UCHAR(PHY_CMD_READ | page);
        c.write_cmd = UCHAR(PHY_CMD_WRITE_PAGED | page);
    } else {
        c.read_cmd = UCHAR(PHY_CMD_READ | (page << 1));
        c.write_cmd = UCHAR(PHY_CMD_WRITE | (page << 1));
    }
    return c;
}

int kc51_rd_phy16(cr* cr, USHORT bank, UCHAR reg, USHORT* value)
{
    const kc51_phy_coding c = kc51_phy_code(cr, bank, reg);
    return cr_phy_window_read(cr, c.address, c.read_cmd, value);
}

int kc51_wr_phy16(cr* cr, USHORT bank, UCHAR reg, USHORT value)
{
    const kc51_phy_coding c = kc51_phy_code(cr, bank, reg);
    return cr_phy_window_write(cr, c.address, c.write_cmd, value);
}

int kc51_update_phy16(cr* cr, USHORT bank, UCHAR reg, USHORT mask, USHORT value)
{
    USHORT old = 0;
    const int read = kc51_rd_phy16(cr, bank, reg, &old);
    if (read != 0)
        return read;
    return kc51_wr_phy16(cr, bank, reg, USHORT((value & mask) | (old & ~mask)));
}

int kc51_refuse_rd_phy16(cr* cr, UCHAR reg, USHORT*)
{
    TAV_TRACE(TAV_DBG_ERROR, "kc51: PHY register %#x has no bank, read refused\n", reg);
    CR_FAIL(cr);
    return CR_FAIL_STEP;
}

int kc51_refuse_wr_phy16(cr* cr, UCHAR reg, USHORT)
{
    TAV_TRACE(TAV_DBG_ERROR, "kc51: PHY register %#x has no bank, write refused\n", reg);
    CR_FAIL(cr);
    return CR_FAIL_STEP;
}
