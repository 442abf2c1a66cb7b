// Bring-up and tear-down of the core of a started reader: chip context, transport, card
// manager and SCSI object, the chip's options and its hardware initialisation. Every
// failure releases what was built, in reverse order.
#include "cm.h"
#include "config/device_parameters.h"
#include "cr.h"
#include "cr_pm.h"
#include "cr_regs.h"
#include "cr_sets.h"
#include "frame/device_ext.h"
#include "frame/pci_config.h"
#include "frame/trace.h"
#include "scsi.h"
#include "transport.h"

namespace {

// Releases the objects of `c` in reverse order of their building, then `c`.
void release_core(fdx* fdx, cr* c)
{
    scsi_release(c->scsi);
    c->scsi = nullptr;
    transport_release(c->tr);
    c->tr = nullptr;
    cm_release(c->cm);
    c->cm = nullptr;
    cr_release(c);
    fdx->cr = nullptr;
}

// The board's hardware option (bit 7 of strap dword 0x814), taken once the chip's
// initialisation has settled its straps; the device-status command reports it. A dword
// that cannot be read counts as the option off.
void take_hw_option(cr* c)
{
    ULONG straps = 0;
    if (cr_rd_cfg32(c, 0x814, &straps) != 0)
        straps = 0;
    c->hw_option = UCHAR((straps >> 7) & 1);
}

} // namespace

int tav_cr_init_comm(fdx* fdx)
{
    TAV_TRACE(TAV_DBG_PNP, "%s detected \n", "Quenlo PCIE Card Reader Driver");
    const cr_set* set = tav_cr_sets_find(fdx->DeviceID, fdx->VendorID);
    if (set == nullptr)
        return CR_NO_MEMORY;

    cr* c = cr_alloc(set->extra_size);
    if (c == nullptr)
        return CR_NO_MEMORY;
    c->fdx = fdx;

    transport* tr = transport_alloc(sizeof(tr_pcie_extra));
    cm* m = cm_alloc();
    scsi* s = scsi_alloc();
    if (tr == nullptr || m == nullptr || s == nullptr) {
        scsi_release(s);
        transport_release(tr);
        cm_release(m);
        cr_release(c);
        return CR_NO_MEMORY;
    }
    tav_cr_bind_together(c, m, tr, s);
    fdx->cr = c;
    c->option.retry_time_reduce = fdx->CurrentPara->retry_time_reduce;

    int result = transport_init(tr, set->transport_class, fdx);
    if (result == 0)
        result = cm_init(m, &set->group);
    if (result == 0)
        result = cr_init(c, set, tr);
    if (result != 0) {
        release_core(fdx, c);
        return result;
    }

    cr_init_options(c);
    c->polling_interval = LONG(c->option.working_interval_run);

    if (fdx->CurrentPara->pattern != 3) {
        tav_tr_pcie_option_set(fdx);
        TAV_TRACE(TAV_DBG_PNP, "option->ss_en %d\n", c->option.ss_en);
        tav_option_set_bef_init_hw(fdx);
        if (c->option.card_spt_map != 0)
            cr_set_card_mask(c, c->option.card_spt_map);
        if (c->option.sd_capability != 0)
            cr_set_capability(c, c->option.sd_capability);
        c->polling_interval = LONG(c->option.working_interval_run);
        result = cr_init_hw(c);
        if (result != 0) {
            release_core(fdx, c);
            return result;
        }
        take_hw_option(c);
        tav_option_set_after_init_hw(fdx);
        cr_pm_setup(c);
    }
    TAV_TRACE(TAV_DBG_PNP, "option->ss_en %d\n", c->option.ss_en);
    return 0;
}

int tav_cr_uninit_comm(fdx* fdx)
{
    TAV_TRACE(TAV_DBG_ENTRY, "-> %s\n", __func__);
    if (fdx->cr != nullptr)
        release_core(fdx, fdx->cr);
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s, ret = 0x%x\n", __func__, 0);
    return 0;
}

// The header type byte of the reader's configuration header, read through the bus
// interface: its multi-function bit tells whether other functions share the reader's
// device. A byte that cannot be read counts as single-function.
void tav_option_set_bef_init_hw(fdx* fdx)
{
    cr* c = fdx->cr;
    UCHAR header_type = 0;
    const BUS_INTERFACE_STANDARD& bus = fdx->BusInterface;
    const ULONG bytes_read = bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &header_type,
                                            TAV_PCI_HEADER_TYPE, sizeof(header_type));
    if (bytes_read == sizeof(header_type)) {
        TAV_TRACE(TAV_DBG_PNP, "read config addr 0x0E success(0x%x) \n", header_type);
    } else {
        header_type = 0;
        TAV_TRACE(TAV_DBG_ERROR, "read config addr 0x0E to judge multi function fail, bytesread(%i) != 1 \n",
                  bytes_read);
    }
    fdx->MultiFunction = (header_type & PCI_MULTIFUNCTION) != 0 ? 1 : 0;
    TAV_TRACE(TAV_DBG_PNP, "Device is %s-functioned\n", fdx->MultiFunction ? "multi" : "single");
    c->option.adma_mode = fdx->CurrentPara->usingADMA ? 1 : 0;
    TAV_TRACE(TAV_DBG_PNP, "fdx->cr->option.adma_mode %d \n", c->option.adma_mode);
    cr_choose_lun_layout(c);
    fdx->LunCount = fdx->CurrentPara->pattern != 0 ? 0 : c->lun_count;
}

void tav_option_set_after_init_hw(fdx* fdx)
{
    const option& o = fdx->cr->option;
    TAV_TRACE(TAV_DBG_PNP, "option.cq_rand_enable = %d\n", o.cq_rand_enable);
    TAV_TRACE(TAV_DBG_PNP, "option.cq_seq_enable = %d\n", o.cq_seq_enable);
    TAV_TRACE(TAV_DBG_PNP, "option.cq_ban_card_enable = %d\n", o.cq_ban_card_enable);
    fdx->CurrentPara->cq_rand_enable = o.cq_rand_enable;
    fdx->CurrentPara->cq_seq_enable = o.cq_seq_enable;
    fdx->CurrentPara->cq_ban_card_enable = o.cq_ban_card_enable;
}
