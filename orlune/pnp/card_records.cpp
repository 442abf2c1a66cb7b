// Creation and release of the two card-engine records, the SD record and the
// Memory Stick record, which have the same life: made with their settings in
// AddDevice, freed at removal.
#include "../frame/general.h"
#include "../ms/ms_host.h"
#include "../frame/pdx.h"
#include "../sd/sd_host.h"
#include "../frame/trace.h"

namespace {

// Allocates a zeroed record into `slot`, reads its settings, and leaves DMA
// allowed unless `force_pio` of those settings turns it off. A record whose
// settings cannot be read stays in the slot for release_memory_resource.
template <typename Record, typename Settings>
NTSTATUS create_record(fdo_pdx* pdx, Record** slot, ULONG* size, NTSTATUS (*read_settings)(fdo_pdx*, Settings*),
                       ULONG Settings::*force_pio, ULONG dma_allowed, PCSTR name)
{
    TRACE("%s ===>\n", name);
    auto* record = static_cast<Record*>(alloc_pool(sizeof(Record), POOL_TAG_DEVICE));
    if (!record) {
        ERR_RECORD(pdx);
        TRACE("%s: no memory, XXXXXXXXXXXXXXXX\n", name);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(record, sizeof(*record));
    record->pdx = pdx;
    *slot = record;
    *size = sizeof(*record);
    record->flags |= dma_allowed;
    NTSTATUS status = read_settings(pdx, &record->ext);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("%s: settings %x, XXXXXXXXXXXXXXXX\n", name, static_cast<unsigned>(status));
        return status;
    }
    if (record->ext.*force_pio)
        record->flags &= ~dma_allowed;
    return STATUS_SUCCESS;
}

template <typename Record>
void free_record(Record** slot)
{
    if (*slot)
        ExFreePoolWithTag(*slot, POOL_TAG_DEVICE);
    *slot = nullptr;
}

} // namespace

NTSTATUS Sd__AddDevice(PDEVICE_OBJECT Fdo)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    const NTSTATUS status = create_record(pdx, &pdx->sd, &pdx->SdRecordSize, sd_get_external_setting,
                                          &sd_settings::uSdExtForcePio, SD_FLAG_DMA_ALLOWED, "Sd__AddDevice");
    if (pdx->sd)
        sd_init_record(pdx->sd, Fdo);
    return status;
}

NTSTATUS Ms__AddDevice(PDEVICE_OBJECT Fdo)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    const NTSTATUS status = create_record(pdx, &pdx->ms, &pdx->MsRecordSize, ms_get_external_setting,
                                          &ms_settings::uMsExt_force_pio, MS_FLAG_DMA_ALLOWED, "Ms__AddDevice");
    if (pdx->ms)
        ms_init_record(pdx->ms);
    return status;
}

void sd_free_record(fdo_pdx* pdx) { free_record(&pdx->sd); }

void ms_free_record(fdo_pdx* pdx)
{
    if (pdx->ms)
        msi_free_trans_table(pdx->ms);
    free_record(&pdx->ms);
}
