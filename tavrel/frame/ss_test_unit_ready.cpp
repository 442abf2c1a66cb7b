// TEST UNIT READY from the disk class driver's media polling, which comes from a timer DPC
// at DISPATCH_LEVEL about once a second while the disk is idle. Such a poll neither wakes
// the reader nor counts as activity, so polling never keeps an idle reader out of runtime
// D3. While the reader is in runtime D3 or on its way there, the io thread does not run
// (the power path holds the I/O token until a wake), so a poll queued for it would wait
// for a wake that may never come; it is answered here from the card records instead.
#include "../core/cm.h"
#include "../core/cr.h"
#include "kernel_helpers.h"
#include "selective_suspend.h"
#include "trace.h"

namespace {

// Fixed-format sense data: NOT READY, medium not present.
constexpr UCHAR kSenseFixedCurrent = 0x70;
constexpr UCHAR kSenseKeyNotReady = 0x02;
constexpr UCHAR kAscMediumNotPresent = 0x3A;

bool reader_asleep_or_going(const fdx* f)
{
    return f->DevPower != PowerDeviceD0 || f->DeviceState == SSResume || f->EnterRTD3WorkItem != NULL;
}

// The reader's D0 exit leaves a card that stays in the slot inserted but no longer ready
// (it is set up again at the wake): such a card is the medium still, unless ejected.
bool medium_present(cm* m, UCHAR lun)
{
    const card* c = cm_locate_card(m, lun);
    if (c == NULL) {
        return false;
    }
    return (c->flags & (CARD_ACCESSIBLE | CARD_READY)) != 0 ||
           ((c->flags & CARD_INSERTED) != 0 && (c->flags & CARD_EJECTED) == 0);
}

} // namespace

bool tav_ss_is_polling_tur(const PSCSI_REQUEST_BLOCK srb)
{
    return srb->Cdb[0] == SCSIOP_TEST_UNIT_READY && KeGetCurrentIrql() >= DISPATCH_LEVEL;
}

bool tav_ss_answer_polling_tur(fdx* f, PIRP irp, PSCSI_REQUEST_BLOCK srb, NTSTATUS* status)
{
    if (!tav_ss_is_polling_tur(srb) || !reader_asleep_or_going(f) || f->cr == NULL) {
        return false;
    }
    const bool ready = medium_present(f->cr->cm, srb->Lun);
    TAV_TRACE(TAV_DBG_POWER, "test_unit_ready while the reader sleeps, answered from the card records: %d\n",
              int(ready));
    srb->DataTransferLength = 0;
    if (ready) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD;
        *status = tav_complete_irp(irp, STATUS_SUCCESS, 0);
        return true;
    }
    tav_srb_check_condition(srb, kSenseFixedCurrent, kSenseKeyNotReady, kAscMediumNotPresent);
    *status = tav_complete_irp(irp, STATUS_IO_DEVICE_ERROR, 0);
    return true;
}
