// Creation of the Memory Stick record.
#include "general.h"
#include "ms_host.h"
#include "pdx.h"
#include "trace.h"

NTSTATUS Ms__AddDevice(PDEVICE_OBJECT Fdo)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    TRACE("Ms__AddDevice ===>\n");
    ms* record = static_cast<ms*>(alloc_pool(sizeof(ms), POOL_TAG_DEVICE));
    if (!record) {
        ERR_RECORD(pdx);
        TRACE("Ms__AddDevice: no memory, XXXXXXXXXXXXXXXX\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(record, sizeof(*record));
    record->pdx = pdx;
    // Attached before the settings are read, so that after a failure below the record is still
    // reachable for ms_free_record.
    pdx->ms = record;
    pdx->MsRecordSize = sizeof(*record);
    record->flags |= MS_FLAG_DMA_ALLOWED;
    NTSTATUS status = ms_get_external_setting(pdx, &record->ext);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("ms_get_external_setting, %x\n", static_cast<unsigned>(status));
        return status;
    }
    // DMA is allowed by default and withdrawn here, so a zero setting leaves the flag set.
    if (record->ext.uMsExt_force_pio)
        record->flags &= ~MS_FLAG_DMA_ALLOWED;
    return STATUS_SUCCESS;
}

void ms_free_record(fdo_pdx* pdx)
{
    // A null pointer is accepted, and clearing it afterwards makes a second call do nothing.
    if (pdx->ms)
        ExFreePoolWithTag(pdx->ms, POOL_TAG_DEVICE);
    pdx->ms = nullptr;
}
