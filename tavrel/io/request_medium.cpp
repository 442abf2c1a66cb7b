// The medium a child's read or write was sent to (see request_medium.h). The request's
// DriverContext[1] holds the LUN's release count at arrival and DriverContext[2] the mark
// that it was taken; DriverContext[0] holds the caller's rights and DriverContext[3]
// belongs to the cancel-safe queues.
#include "request_medium.h"
#include "executors.h"

#include "core/cm.h"
#include "core/cr.h"
#include "core/scsi_layer.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

constexpr int RELEASES_SLOT = 1;
constexpr int MARK_SLOT = 2;
// The address of this constant marks a request whose medium was noted.
const UCHAR medium_noted = 1;

PSCSI_REQUEST_BLOCK srb_of(PIRP irp)
{
    return static_cast<PSCSI_REQUEST_BLOCK>(IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb);
}

ULONG lun_releases(fdx* fdx, UCHAR lun) { return cm_lun_release_count(fdx->cr->cm, lun); }

} // namespace

void tav_note_request_medium(fdx* fdx, PIRP irp)
{
    // The slots may hold another owner's values: both are written for every request.
    PSCSI_REQUEST_BLOCK srb = srb_of(irp);
    const bool marked = fdx->cr != nullptr && srb->Function == SRB_FUNCTION_EXECUTE_SCSI &&
                        scsi_is_read_write(srb->Cdb[0]);
    irp->Tail.Overlay.DriverContext[MARK_SLOT] = marked ? const_cast<UCHAR*>(&medium_noted) : nullptr;
    const ULONG releases = marked ? lun_releases(fdx, srb->Lun) : 0;
    irp->Tail.Overlay.DriverContext[RELEASES_SLOT] = reinterpret_cast<PVOID>(ULONG_PTR(releases));
}

bool tav_request_outlived_medium(fdx* fdx, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
        irp->Tail.Overlay.DriverContext[MARK_SLOT] != &medium_noted || fdx->cr == nullptr)
        return false;
    const auto noted = ULONG(ULONG_PTR(irp->Tail.Overlay.DriverContext[RELEASES_SLOT]));
    return noted != lun_releases(fdx, srb_of(irp)->Lun);
}

void tav_fail_outlived_request(fdx* fdx, PIRP irp)
{
    TAV_TRACE(TAV_DBG_INTCTRL, "the medium of request %p is gone, fail it \n", irp);
    tav_srb_irp_fail(fdx, irp, SENSE_NO_MEDIUM);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    tav_decr_io_count(fdx);
}
