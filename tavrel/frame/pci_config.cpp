// Reads and writes of the reader's own configuration space, through the bus interface or
// the ECAM window.
#include "../core/cr.h"
#include "pci_config.h"
#include "trace.h"

namespace {

// The reader's page in the ECAM window, when its accesses are to go there: the parameters
// ask for it and the window decodes the reader's bus. Otherwise the bus interface serves.
BOOLEAN window_page(const fdx* f, PULONGLONG page)
{
    return f->CurrentPara->rwcfg_mm_mode != 0 && tav_ecam_page_address(f, f->busNum, f->devNum, f->funcNum, page);
}

int bus_access(const fdx* f, ULONG offset, ULONG width, PULONG value, bool write)
{
    const BUS_INTERFACE_STANDARD& bus = f->BusInterface;
    const ULONG done = write ? bus.SetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, value, offset, width)
                             : bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, value, offset, width);
    return done == width ? 0 : -1;
}

// Names of the accesses in the failure traces, by width (1, 2, 4).
PCSTR access_name(ULONG width, bool write)
{
    if (write) {
        return width == 1 ? "tavx_write_config_byte" : "tavx_write_config_word";
    }
    return width == 1 ? "tavx_read_config_byte" : width == 2 ? "tavx_read_config_word" : "tavx_read_config_dword";
}

int config_access(cr* cr, ULONG offset, ULONG width, PULONG value, bool write)
{
    if (cr == NULL || cr->fdx == NULL || offset >= TAV_CFG_SPACE_BYTES || TAV_CFG_SPACE_BYTES - offset < width) {
        return -1;
    }
    const fdx* f = cr->fdx;
    ULONGLONG page = 0;
    int result;
    if (window_page(f, &page)) {
        TAV_TRACE(TAV_DBG_INFO, "Read configure through MMIO \n");
        result = tav_ecam_access(page, offset, width, value, write);
    } else {
        result = bus_access(f, offset, width, value, write);
        if (result != 0 && write) {
            TAV_TRACE(TAV_DBG_ERROR, "%s write 0x%x to %i fail \n", access_name(width, true), *value, offset);
        } else if (result != 0) {
            TAV_TRACE(TAV_DBG_ERROR, "%s read 0x%x fail \n", access_name(width, false), offset);
        }
    }
    return result;
}

} // namespace

int cr_read_config_byte(cr* cr, ULONG offset, PUCHAR value)
{
    ULONG data = 0;
    const int result = config_access(cr, offset, 1, &data, false);
    *value = static_cast<UCHAR>(data);
    return result;
}

int cr_read_config_word(cr* cr, ULONG offset, PUSHORT value)
{
    ULONG data = 0;
    const int result = config_access(cr, offset, 2, &data, false);
    *value = static_cast<USHORT>(data);
    return result;
}

int cr_write_config_byte(cr* cr, ULONG offset, UCHAR value)
{
    ULONG data = value;
    return config_access(cr, offset, 1, &data, true);
}

int cr_write_config_word(cr* cr, ULONG offset, USHORT value)
{
    ULONG data = value;
    return config_access(cr, offset, 2, &data, true);
}

// A read that fails reports it (1), where a plain zero would pass for the value read.
int tav_cr_rd_cfg32(fdx* fdx, ULONG offset, PULONG value)
{
    ULONG data = 0;
    ULONGLONG page = 0;
    int result;
    if (offset >= TAV_CFG_SPACE_BYTES || TAV_CFG_SPACE_BYTES - offset < sizeof(ULONG)) {
        result = 1;
    } else if (window_page(fdx, &page)) {
        TAV_TRACE(TAV_DBG_INFO, "Read configure through MMIO \n");
        result = tav_ecam_access(page, offset, sizeof(ULONG), &data, false) == 0 ? 0 : 1;
    } else {
        result = bus_access(fdx, offset, sizeof(ULONG), &data, false) == 0 ? 0 : 1;
    }
    if (result != 0) {
        data = 0;
    }
    *value = data;
    TAV_TRACE(TAV_DBG_PCICFG, "tav_cr_rd_cfg32: offset 0x%x, value 0x%x \n", offset, data);
    return result;
}
