// The SCSI object of a reader: the command in execution and one sense record per LUN.
#include "scsi.h"

#include "frame/kernel_helpers.h"

scsi* scsi_alloc()
{
    return static_cast<scsi*>(tav_alloc_pool_zeroed(sizeof(scsi)));
}

void scsi_release(scsi* scsi)
{
    tav_free_pool(scsi);
}
