#include "worker_threads.h"

#include "../frame/icon.h"
#include "../chip/led_ctrl.h"
#include "../power/pwr.h"
#include "../power/pwr_aspm.h"
#include "../power/rtd3_idle.h"
#include "../ms/ms_host.h"
#include "../pnp/pnp_pdo.h"
#include "scsi_dispatch.h"
#include "scsi_rw_setup.h"
#include "scsi_sense.h"
#include "../sd/sd_card.h"
#include "../power/rtd3_threads.h"
#include "../frame/trace.h"

namespace {

constexpr ULONG SECTOR_SIZE = 512;

worker_thread io_ctrl(fdo_pdx* pdx) { return {&pdx->IoCtrlEvent, &pdx->bIoCtrlShouldStop, &pdx->pIoCtrlThreadObj}; }
worker_thread card_init(fdo_pdx* pdx)
{
    return {&pdx->CardInitEvent, &pdx->bCardInitShouldStop, &pdx->pCardInitThreadObj};
}
worker_thread led_ctrl(fdo_pdx* pdx) { return {&pdx->LedCtrlEvent, &pdx->bLedCtrlShouldStop, &pdx->pLedCtrlThreadObj}; }

// Sense data of a failed read or write: NOT READY, 0xFF/0xFF.
constexpr UCHAR kRwFailedSense[SCSI_SENSE_SIZE] = {0xF0, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0xFF, 0xFF};

// The card read or write of the request in execution. A DMA transfer longer
// than the ADMA table's 576 pages moves piece by piece, each piece mapped
// anew into the table.
ULONG card_read_write(fdo_pdx* pdx)
{
    scsi_io* io = pdx->scsi_io;
    const UCHAR family = pdx->media_card.card_type & CARD_FAMILY_MASK;
    if (family != CARD_FAMILY_SD && family != CARD_FAMILY_MS) {
        ERR_RECORD(pdx);
        TRACE("card_type: %x, XXXXXXXXXXXXXXXX\n", pdx->media_card.card_type);
        return 1;
    }
    // The internal stop of an SD continuous transfer carries no buffer: when the LUN has
    // turned to a Memory Stick meanwhile, the stick's initialisation has repowered the slot
    // and there is nothing left to stop.
    if (io->vendor_flag && family != CARD_FAMILY_SD) {
        TRACE("stop of a continuous transfer, card_type: %x: nothing to stop\n", pdx->media_card.card_type);
        return 0;
    }
    auto engine_rw = [pdx, family]() -> ULONG {
        return family == CARD_FAMILY_MS ? ms_scsi_rw(pdx, pdx->scsi_io->write) : sd_scsi_read_write(pdx);
    };
    if (!io->use_dma || !pdx->bAdmaEnable) {
        if (pdx->bDmaFailed)
            return 1;
        return engine_rw();
    }
    const ULONG lba = io->lba;
    const ULONG blocks = io->block_count;
    ULONG done = 0;
    ULONG result = 0;
    for (;;) {
        if (pdx->bDmaFailed) {
            result = 1;
            break;
        }
        const ULONG piece = io->chunk_length / SECTOR_SIZE;
        io->lba = lba + done;
        io->block_count = piece;
        io->total_bytes = io->chunk_length;
        result = engine_rw();
        done += piece;
        if (result || done >= blocks)
            break;
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        Scsi_DmaRelease(pdx);
        KeLowerIrql(irql);
        if (!Scsi_AdmaMapNextPiece(pdx)) {
            result = 1;
            break;
        }
    }
    io->lba = lba;
    io->block_count = blocks;
    io->bytes_done = result ? 0 : blocks * SECTOR_SIZE;
    return result;
}

void complete_scsi_io(fdo_pdx* pdx, ULONG result)
{
    scsi_io* io = pdx->scsi_io;
    PIRP irp = io->irp;
    if (irp == nullptr) {
        ERR_RECORD(pdx);
        TRACE("ov_scsi_thread: no IRP, XXXXXXXXXXXXXXXX\n");
        pdx->scsi_io = nullptr;
        return;
    }
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = io->bytes_done;
    if (result) {
        status = STATUS_IO_DEVICE_ERROR;
        information = 0;
        if (srb) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
            if (srb->SenseInfoBuffer && srb->SenseInfoBufferLength) {
                const ULONG n = srb->SenseInfoBufferLength < SCSI_SENSE_SIZE ? srb->SenseInfoBufferLength
                                                                            : SCSI_SENSE_SIZE;
                RtlCopyMemory(srb->SenseInfoBuffer, kRwFailedSense, n);
                srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
            }
        }
    } else if (srb) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD;
    }
    pdx->scsi_io = nullptr;
    start_io_finish(pdx, irp, status, information);
}

// The SCSI thread runs the card read or write of the request StartIo put in
// execution, gives the DMA resources back and completes the request.
VOID NTAPI ov_scsi_thread(PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    TRACE("ov_scsi_thread ===>\n");
    while (!worker_thread_wait(io_ctrl(pdx))) {
        if (pdx->scsi_io == nullptr) {
            ERR_RECORD(pdx);
            TRACE("ov_scsi_thread: no request in execution, XXXXXXXXXXXXXXXX\n");
            continue;
        }
        KeWaitForSingleObject(&pdx->CardMutex, Executive, KernelMode, FALSE, nullptr);
        AspmCardWorkBegins(pdx);
        const ULONG result = card_read_write(pdx);
        KeReleaseMutex(&pdx->CardMutex, FALSE);
        AspmTimerStart(pdx);
        rtd3_start_idle_timer(pdx);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        Scsi_DmaRelease(pdx);
        complete_scsi_io(pdx, result);
        KeLowerIrql(irql);
    }
    TRACE("ov_scsi_thread <===\n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The drive icons of the LUNs whose card changed, outside the card mutex.
void serve_icon_requests(fdo_pdx* pdx)
{
    const struct {
        UCHAR bit;
        ULONG lun;
    } luns[] = {{CARD_INIT_SD, pdx->ext.uExtSdLun}, {CARD_INIT_MS, pdx->ext.uExtMsLun}};
    for (const auto& l : luns) {
        if (!(pdx->IconRequest & l.bit))
            continue;
        pdx->IconRequest &= ~l.bit;
        if (l.lun < LUN_COUNT && pdx->aPdo[l.lun]) {
            IconGetDriveLetter(pdx->aPdo[l.lun]);
            IconRegKeySet(pdx->aPdo[l.lun]);
        }
    }
    pdx->IconRequest = 0;
}

// Card work finds the reader out of runtime D3 with its idle timer stopped.
// In runtime D3 the power-up is only asked for here: its re-initialisation
// runs on this thread (and the power-down it may wait for takes the card
// mutex), so the thread waits for its next round, which the power-up's
// re-initialisation request starts, and serves the pending work then.
bool reader_awake_for_card_work(fdo_pdx* pdx)
{
    if (!(pdx->Rtd3CtrlFlag & RTD3_CTRL_IS_RTD3_ING))
        return true;
    rtd3_power_up_begin(pdx);
    return KeReadStateEvent(&pdx->PwrOnEvent) != 0;
}

// The card-initialisation thread serves the card work that the card-change
// and power paths request.
VOID NTAPI ov_card_init_thread(PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    TRACE("ov_card_init_thread ===>\n");
    while (!worker_thread_wait(card_init(pdx))) {
        if (!pdx->ResumeReinitRequest && !reader_awake_for_card_work(pdx))
            continue;
        rtd3_cancel_idle_timer(pdx);
        KeWaitForSingleObject(&pdx->CardMutex, Executive, KernelMode, FALSE, nullptr);
        if (pdx->ResumeReinitRequest) {
            pdx->ResumeReinitRequest = 0;
            PowerUpReInitCard(pdx);
        }
        AspmCardWorkBegins(pdx);
        if (pdx->CardInitRequest & CARD_INIT_SD) {
            pdx->CardInitRequest &= ~CARD_INIT_SD;
            sdhci_tasklet_card_init_wi(pdx);
            if (pdx->ext.uExtEnableIcon && !pdx->ext.uExtRtMode)
                pdx->IconRequest |= CARD_INIT_SD;
        }
        if (pdx->CardInitRequest & CARD_INIT_MS) {
            pdx->CardInitRequest &= ~CARD_INIT_MS;
            ms_tasklet_card_init_wi(pdx);
        }
        KeReleaseMutex(&pdx->CardMutex, FALSE);
        // The format poll takes the card mutex round by round itself.
        if (pdx->MsFormatRequest) {
            msi_pro_check_format_action(pdx->ms);
            pdx->MsFormatRequest = 0;
        }
        AspmCardWorkEnds(pdx);
        rtd3_start_idle_timer(pdx);
        serve_icon_requests(pdx);
    }
    TRACE("ov_card_init_thread <===\n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

NTSTATUS worker_thread_create(fdo_pdx* pdx, worker_thread t, PKSTART_ROUTINE routine, PCSTR name)
{
    *t.stop = 0;
    KeInitializeEvent(t.event, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, pdx);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("create %s %x, XXXXXXXXXXXXXXXX\n", name, static_cast<unsigned>(status));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, t.object, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // Without its object the thread cannot be waited for: it ends at once.
        *t.stop = 1;
        *t.object = nullptr;
        KeSetEvent(t.event, IO_NO_INCREMENT, FALSE);
        ERR_RECORD(pdx);
        TRACE("reference %s %x, XXXXXXXXXXXXXXXX\n", name, static_cast<unsigned>(status));
    }
    return status;
}

void worker_thread_kill(fdo_pdx* pdx, worker_thread t, PCSTR name)
{
    *t.stop = 1;
    if (*t.object == nullptr) {
        ERR_RECORD(pdx);
        TRACE("kill %s: no thread\n", name);
        return;
    }
    KeSetEvent(t.event, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(*t.object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(*t.object);
    *t.object = nullptr;
}

BOOLEAN worker_thread_wait(worker_thread t)
{
    KeWaitForSingleObject(t.event, Executive, KernelMode, FALSE, nullptr);
    KeClearEvent(t.event);
    return *t.stop != 0;
}

NTSTATUS pnp_create_io_ctrl_thread(fdo_pdx* pdx)
{
    return worker_thread_create(pdx, io_ctrl(pdx), ov_scsi_thread, "ov_scsi_thread");
}

NTSTATUS pnp_create_card_init_thread(fdo_pdx* pdx)
{
    return worker_thread_create(pdx, card_init(pdx), ov_card_init_thread, "ov_card_init_thread");
}

NTSTATUS pnp_create_led_ctrl_thread(fdo_pdx* pdx)
{
    return worker_thread_create(pdx, led_ctrl(pdx), ov_led_ctrl_thread, "ov_led_ctrl_thread");
}

void pnp_kill_io_ctrl_thread(fdo_pdx* pdx) { worker_thread_kill(pdx, io_ctrl(pdx), "ov_scsi_thread"); }
void pnp_kill_card_init_thread(fdo_pdx* pdx) { worker_thread_kill(pdx, card_init(pdx), "ov_card_init_thread"); }
void pnp_kill_led_ctrl_thread(fdo_pdx* pdx) { worker_thread_kill(pdx, led_ctrl(pdx), "ov_led_ctrl_thread"); }

NTSTATUS pnp_create_worker_threads(fdo_pdx* pdx)
{
    NTSTATUS (*const create[])(fdo_pdx*) = {pnp_create_io_ctrl_thread, pnp_create_card_init_thread,
                                            pnp_create_led_ctrl_thread, pnp_create_rtd3_ctrl_thread,
                                            pnp_create_rtd3_polling_thread};
    for (auto* step : create) {
        const NTSTATUS status = step(pdx);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

void pnp_kill_worker_threads(fdo_pdx* pdx)
{
    pnp_kill_io_ctrl_thread(pdx);
    pnp_kill_card_init_thread(pdx);
    pnp_kill_led_ctrl_thread(pdx);
    pnp_kill_rtd3_ctrl_thread(pdx);
    pnp_kill_rtd3_polling_thread(pdx);
}
