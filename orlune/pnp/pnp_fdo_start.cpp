// The reader's bring-up at START_DEVICE.
#include "../chip/card_slot.h"
#include "../frame/general.h"
#include "../chip/general_regs.h"
#include "../frame/icon.h"
#include "../chip/led_ctrl.h"
#include "../power/pwr_aspm.h"
#include "../power/rtd3_idle.h"
#include "../ms/ms_host.h"
#include "pnp_capabilities.h"
#include "pnp_chip_options.h"
#include "pnp_fdo.h"
#include "pnp_hw_resource.h"
#include "pnp_pdo.h"
#include "../sd/sd_card.h"
#include "../sd/sd_host.h"
#include "../frame/trace.h"
#include "../scsi/worker_threads.h"

namespace {

NTSTATUS NTAPI signal_event(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Card detection: on, then which slots hold a card.
void detect_cards(fdo_pdx* pdx)
{
    chip_write8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS, 0);
    chip_write8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS, pq::CARD_DETECT_ENABLE);
    const UCHAR status = chip_read8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS);
    TRACE("CARD_DETECT_STATUS %x\n", status);
    if (status == pq::READER_GONE)
        return;
    if (status & pq::CARD_DETECT_SD) {
        pdx->sd->card_inserted = 1;
        pdx->sd->led_state = LED_CARD_INIT;
    }
    if (status & pq::CARD_DETECT_MS) {
        pdx->ms->card_inserted = 1;
        pdx->ms->led_state = LED_CARD_INIT;
    }
}

// A card already in a slot at start is initialised before the children are
// created.
void start_detected_cards(fdo_pdx* pdx)
{
    if (pdx->sd->card_inserted) {
        KeSetEvent(&pdx->LedCtrlEvent, IO_NO_INCREMENT, FALSE);
        pdx->sd->sd_err_init_clk = 0;
        pdx->sd->uhs_off = 0;
        sd_init_card(pdx->sd);
    }
    if (pdx->ms->card_inserted) {
        KeSetEvent(&pdx->LedCtrlEvent, IO_NO_INCREMENT, FALSE);
        ms_init_card(pdx->ms);
    }
}

// The link's set-up once the card engines are started, in the order the root
// port and the reader need: the interface control, ASPM agreed and off while
// the rest is set up, then LTR and L1 substates.
void start_link(fdo_pdx* pdx)
{
    card_set_interface_ctrl(pdx);
    PciInitCheckAspm(pdx);
    PciCheckHostAdvancedErrorReportCap(pdx);
    PciPmCheckHostL1SubCap(pdx);
    PciAspmCtrl(pdx, 0);
    PciCheckLtr(pdx);
    PciPmL1SubStateCtrl(pdx, 1);
    PciWriteExtendedCapability(pdx);
}

NTSTATUS fail_start(fdo_pdx* pdx, PCSTR step, NTSTATUS status)
{
    ERR_RECORD(pdx);
    TRACE("FdoPnpStartDevice: %s %x, XXXXXXXXXXXXXXXX\n", step, static_cast<unsigned>(status));
    return status;
}

} // namespace

NTSTATUS SendAndWaitingIrp(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, signal_event, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(fdo_of(Fdo)->NextLowerDevice, Irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return Irp->IoStatus.Status;
}

NTSTATUS FdoPnpStartDevice(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    TRACE("FdoPnpStartDevice ===>\n");
    NTSTATUS status = SendAndWaitingIrp(Fdo, Irp);
    if (!NT_SUCCESS(status))
        return fail_start(pdx, "lower start", status);

    if (pdx->NextLowerDevice->Characteristics & FILE_REMOVABLE_MEDIA)
        Fdo->Characteristics |= FILE_REMOVABLE_MEDIA;
    apply_removable_media_control(Fdo, pdx->ext.uExtCtrlFdoRemovableMedia);

    // A failure leaves the threads that started to the removal that follows.
    status = pnp_create_worker_threads(pdx);
    if (!NT_SUCCESS(status))
        return fail_start(pdx, "worker threads", status);

    status = pnp_start_hw_resource(Fdo, Irp);
    if (!NT_SUCCESS(status))
        return fail_start(pdx, "pnp_start_hw_resource", status);
    if (pdx->dev_chip_id == pq::CHIP_PQ50)
        pdx->bPllEnable = 1;
    if (pdx->ext.uExtEnableIcon && pdx->ext.uExtIconForceDel)
        IconForceDel(pdx);
    // Their failures leave the reader usable without them.
    card_init_ssc_pll(pdx);
    InitChipFunOption(pdx);
    DeviceInitD3Cold(pdx);
    if (pdx->bAdmaEnable)
        chip_write8(pdx->ioaddr, pq::REG_ADMA_CTRL, pq::ADMA_ENABLE);
    detect_cards(pdx);
    Sd__Pnp_StartDevice(pdx);
    // A Memory Stick engine whose reset never ends cannot serve a card.
    if (Ms__Pnp_StartDevice(pdx))
        return fail_start(pdx, "Ms__Pnp_StartDevice", STATUS_UNSUCCESSFUL);
    start_link(pdx);
    start_detected_cards(pdx);
    PciAspmCtrl(pdx, 1);

    // A restart after a stop keeps its children.
    if (pdx->DevicePnPState != Stopped) {
        for (ULONG lun = 0; lun <= pdx->ext.uExtMaxLunNum; ++lun) {
            status = FdoCreatePdoDevice(Fdo, lun);
            if (!NT_SUCCESS(status))
                return fail_start(pdx, "FdoCreatePdoDevice", status);
        }
    }
    s0idle_register(pdx);

    pdx->PreviousPnPState = pdx->DevicePnPState;
    pdx->DevicePnPState = Started;
    IoSetDeviceInterfaceState(&pdx->ifSymLinkName, TRUE);
    led_set_steady(pdx, pdx->ext.uExtLedNoCard);

    if (pdx->ext.uExtEnDlinkMode) {
        pdx->InterfaceCtrlShadow |= pq::INTERFACE_DLINK_MODE;
        chip_write8(pdx->ioaddr, pq::REG_INTERFACE_CTRL, pdx->InterfaceCtrlShadow);
    }
    pdx->PowerState = PowerDeviceD0;
    KeSetEvent(&pdx->PwrOnEvent, IO_NO_INCREMENT, FALSE);
    rtd3_start_idle_timer(pdx);
    return STATUS_SUCCESS;
}
