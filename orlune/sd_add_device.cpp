// Creation of the SD record.
#include "general.h"
#include "pdx.h"
#include "sd_host.h"
#include "trace.h"

NTSTATUS Sd__AddDevice(PDEVICE_OBJECT Fdo)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    TRACE("Sd__AddDevice ===>\n");
    sd_host* sd = static_cast<sd_host*>(alloc_pool(sizeof(sd_host), POOL_TAG_DEVICE));
    if (!sd) {
        ERR_RECORD(pdx);
        TRACE("Sd__AddDevice: no memory, XXXXXXXXXXXXXXXX\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(sd, sizeof(*sd));
    sd->pdx = pdx;
    // Attached before the settings are read: if that read fails, the record stays in pdx->sd and
    // sd_free_record can still release it.
    pdx->sd = sd;
    pdx->SdRecordSize = sizeof(*sd);
    sd->flags |= SD_FLAG_DMA_ALLOWED;
    NTSTATUS status = sd_get_external_setting(pdx, &sd->ext);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("sd_get_external_setting, %x\n", static_cast<unsigned>(status));
        return status;
    }
    // DMA is the default set above; a nonzero uSdExtForcePio takes it away again.
    if (sd->ext.uSdExtForcePio)
        sd->flags &= ~SD_FLAG_DMA_ALLOWED;
    return STATUS_SUCCESS;
}

// Does nothing without a record, and clearing the pointer makes a repeated call harmless.
void sd_free_record(fdo_pdx* pdx)
{
    if (pdx->sd)
        ExFreePoolWithTag(pdx->sd, POOL_TAG_DEVICE);
    pdx->sd = nullptr;
}
