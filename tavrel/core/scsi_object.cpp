// The SCSI object of a reader: the command in execution and one sense record per LUN.
#include "scsi.h"

#include "frame/kernel_helpers.h"
#include "frame/trace.h"

scsi* scsi_alloc()
{
    auto* s = static_cast<scsi*>(tav_alloc_pool_zeroed(sizeof(scsi)));
    if (s == nullptr)
        TAV_TRACE(TAV_DBG_ERROR, "Unable to allocate the scsi \n");
    return s;
}

void scsi_release(scsi* scsi)
{
    tav_free_pool(scsi);
}
