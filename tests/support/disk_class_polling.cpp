// Media-change polling of the stand-in disk class driver (see disk_class_polling.h).
#include "disk_class_polling.h"

#include <cstring>

namespace ntsim_test {

namespace {

constexpr LONG kPeriodMs = 1000;
constexpr UCHAR kUntagged = 0xFF;  // the queue tag of a request sent without tagged queueing

// One poll in flight: its SRB and sense buffer, in nonpaged pool as the port driver needs them.
struct Poll {
    SCSI_REQUEST_BLOCK srb;
    SENSE_DATA sense;
    // The completion routine is static and receives only the Poll, so this pointer leads it back
    // to its object.
    MediaChangePolling* owner;
};

} // namespace

void MediaChangePolling::start(PDEVICE_OBJECT target)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const bool first = target_ == nullptr;
    target_ = target;
    running_ = true;
    KeReleaseSpinLock(&lock_, irql);
    // Event, timer and DPC are set up once. A start after a stop finds target_ set and only arms
    // the timer again, as initialising objects the kernel may still have queued would corrupt its
    // lists.
    if (first) {
        KeInitializeEvent(&idle_, SynchronizationEvent, FALSE);
        KeInitializeTimerEx(&timer_, NotificationTimer);
        KeInitializeDpc(&dpc_, tick, this);
    }
    LARGE_INTEGER due;
    // Negative means relative to now, in units of 100 ns: 1000 ms * 10000 = 10,000,000 units, one
    // second.
    due.QuadPart = -LONGLONG(kPeriodMs) * 10000;
    KeSetTimerEx(&timer_, due, kPeriodMs, &dpc_);
}

void MediaChangePolling::stop()
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Cancelling the timer does not take back a DPC already queued or running; such a tick finds
    // running_ false under the lock and starts no poll.
    running_ = false;
    KeReleaseSpinLock(&lock_, irql);
    if (target_)
        KeCancelTimer(&timer_);
}

void MediaChangePolling::drain()
{
    stop();
    if (!target_)
        return;
    // Must come before the look at out_: a tick still running could set it just after the loop had
    // seen it clear. After the flush out_ can only go from true to false.
    KeFlushQueuedDpcs();
    // The completion's last touch of these records is clearing out_; the event only
    // shortens the wait for it.
    LARGE_INTEGER step;
    step.QuadPart = -10 * 10000;
    while (out_)
        KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, &step);
}

void MediaChangePolling::set_power_up(bool up)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    power_up_ = up;
    KeReleaseSpinLock(&lock_, irql);
}

NTSTATUS MediaChangePolling::pass_power(PDEVICE_OBJECT lower, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    if (sp->MinorFunction != IRP_MN_SET_POWER || sp->Parameters.Power.Type != DevicePowerState) {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower, irp);
    }
    if (sp->Parameters.Power.State.DeviceState != PowerDeviceD0) {
        // Polls pause before the request goes down, but for D0 they resume only in powered_up(),
        // once the drivers below have completed it with success.
        set_power_up(false);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower, irp);
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, powered_up, this, TRUE, FALSE, FALSE);
    return PoCallDriver(lower, irp);
}

NTSTATUS NTAPI MediaChangePolling::powered_up(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    static_cast<MediaChangePolling*>(context)->set_power_up(true);
    return STATUS_CONTINUE_COMPLETION;
}

bool MediaChangePolling::may_poll() const { return running_ && power_up_; }

VOID NTAPI MediaChangePolling::tick(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* self = static_cast<MediaChangePolling*>(context);
    KeAcquireSpinLockAtDpcLevel(&self->lock_);
    bool send = false;
    if (self->out_) {
        // Only the seconds in which the disk could have polled count against the poll.
        if (self->may_poll() && ++self->out_seconds_ == kLostAfterSeconds)
            self->late_++;
    } else if (self->may_poll()) {
        // Claims the single poll under the lock; the sending waits until the lock is released,
        // because the child may complete the request inside the call.
        self->out_ = true;
        self->out_seconds_ = 0;
        send = true;
    }
    KeReleaseSpinLockFromDpcLevel(&self->lock_);
    if (send)
        self->send();
}

void MediaChangePolling::send()
{
    auto* poll = static_cast<Poll*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Poll), NT_TAG("DskP")));
    PIRP irp = poll ? IoAllocateIrp(target_->StackSize, FALSE) : nullptr;
    if (!irp) {
        // No memory this second: the next tick tries again.
        if (poll)
            ExFreePool(poll);
        // Same order as in completed(): the event first, out_ last, since drain() may return as
        // soon as out_ is clear.
        KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
        out_ = false;
        return;
    }
    std::memset(poll, 0, sizeof *poll);
    poll->owner = this;
    SCSI_REQUEST_BLOCK& srb = poll->srb;
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.QueueTag = kUntagged;
    srb.QueueAction = SRB_SIMPLE_TAG_REQUEST;
    srb.CdbLength = 6;
    srb.Cdb[0] = SCSIOP_TEST_UNIT_READY;
    srb.SrbFlags = SRB_FLAGS_NO_DATA_TRANSFER | SRB_FLAGS_NO_QUEUE_FREEZE;
    srb.TimeOutValue = kLostAfterSeconds;
    srb.SenseInfoBuffer = &poll->sense;
    srb.SenseInfoBufferLength = sizeof poll->sense;
    srb.OriginalRequest = irp;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_SCSI;
    sp->Parameters.Scsi.Srb = &srb;
    IoSetCompletionRoutine(irp, completed, poll, TRUE, TRUE, TRUE);
    polls_++;
    // Set before the call, since the child may complete and free the IRP before IoCallDriver
    // returns; set afterwards, it would name a freed IRP.
    out_irp_ = irp;
    IoCallDriver(target_, irp);
}

NTSTATUS NTAPI MediaChangePolling::completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* poll = static_cast<Poll*>(context);
    MediaChangePolling* self = poll->owner;
    self->answer(poll->srb, (poll->srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) ? &poll->sense : nullptr);
    // Cleared before the IRP is freed, so that is_poll() cannot match another request allocated at
    // the same address.
    self->out_irp_ = nullptr;
    IoFreeIrp(irp);
    ExFreePool(poll);
    KeSetEvent(&self->idle_, IO_NO_INCREMENT, FALSE);
    // The last touch of the disk's records: drain() may let them go from here on.
    self->out_ = false;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Turns one answer into the medium state and the change count. From NotPresent, a unit attention
// followed by a success adds one change, not two, because the success already finds Present. The
// first success after Unknown adds none. A failure without valid sense data changes nothing.
void MediaChangePolling::answer(const SCSI_REQUEST_BLOCK& srb, const SENSE_DATA* sense)
{
    const Medium before = medium_;
    if (SRB_STATUS(srb.SrbStatus) == SRB_STATUS_SUCCESS) {
        medium_ = Medium::Present;
        if (before == Medium::NotPresent)
            changes_++;
        return;
    }
    if (!sense)
        return;
    const UCHAR key = sense->SenseKey;
    if (key == SCSI_SENSE_NOT_READY && sense->AdditionalSenseCode == SCSI_ADSENSE_NO_MEDIA_IN_DEVICE) {
        medium_ = Medium::NotPresent;
    } else if (key == SCSI_SENSE_UNIT_ATTENTION && sense->AdditionalSenseCode == SCSI_ADSENSE_MEDIUM_CHANGED) {
        medium_ = Medium::Present;
        changes_++;
    }
}

} // namespace ntsim_test
