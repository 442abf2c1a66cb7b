// The reader's PCI Express capability: where it lies, and the registers of it that the
// core changes: the largest read request the reader may issue, and the ASPM control of its
// end of the link. The
// capability's offset comes from the chip's initialisation; while it is 0 (not found) the
// registers are not touched, so the configuration header below the capabilities is never
// written in their place.
#include "cr.h"
#include "cr_regs.h"
#include "frame/pci_config.h"

int cr_set_max_read_req_size(cr* cr, UCHAR code)
{
    if (cr->dev_pcie_cap == 0)
        return 1;
    const ULONG at = cr->dev_pcie_cap + TAV_PCIE_DEVICE_CONTROL;
    USHORT control = 0;
    if (cr_read_config_word(cr, at, &control) != 0)
        return 1;
    control = USHORT((control & ~TAV_PCIE_DEVCTL_MAX_READ_REQ) |
                     ((ULONG(code) << TAV_PCIE_DEVCTL_MAX_READ_REQ_SHIFT) & TAV_PCIE_DEVCTL_MAX_READ_REQ));
    return cr_write_config_word(cr, at, control) != 0 ? 1 : 0;
}

void cr_set_dev_link_aspm(cr* cr, UCHAR aspm)
{
    if (cr->dev_pcie_cap == 0)
        return;
    const ULONG at = cr->dev_pcie_cap + TAV_PCIE_LINK_CONTROL;
    UCHAR control = 0;
    if (cr_read_config_byte(cr, at, &control) != 0)
        return;
    cr_write_config_byte(cr, at, UCHAR((control & ~TAV_PCIE_LINK_CONTROL_ASPM) | (aspm & TAV_PCIE_LINK_CONTROL_ASPM)));
}

UCHAR cr_find_pcie_capability(cr* cr)
{
    UCHAR status = 0;
    if (cr_rd_cfg8(cr, 0x06, &status) != 0 || !(status & 0x10))
        return CR_PCIE_CAP_FALLBACK;
    UCHAR pos = 0;
    cr_rd_cfg8(cr, 0x34, &pos);
    for (int i = 0; i < 48 && pos >= 0x40; i++) {
        UCHAR id = 0, next = 0;
        if (cr_rd_cfg8(cr, pos, &id) != 0 || cr_rd_cfg8(cr, USHORT(pos + 1), &next) != 0)
            return CR_PCIE_CAP_FALLBACK;
        if (id == PCI_CAP_ID_EXP)
            return pos;
        pos = UCHAR(next & 0xFC);
    }
    return 0;
}
