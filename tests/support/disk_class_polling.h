// Media-change polling of the stand-in disk class driver (disk_class_stand_in.h), as the
// system's class driver polls a removable medium that does not report its changes itself.
//
// What it does:
// - From the disk's start (a removable medium: INQUIRY's RMB bit) until its surprise removal
//   or removal, a kernel timer fires once a second; its DPC, at DISPATCH_LEVEL, allocates an
//   IRP with a TEST UNIT READY SRB (no data, autosense, no queue freeze) and sends it to the
//   child from there. The completion routine, at whatever level the child completes it
//   (DISPATCH_LEVEL included), reads the answer and frees the IRP.
// - One poll at a time: a tick that finds the last poll still out sends nothing and counts
//   the second against it; a poll out for kLostAfterSeconds ticks in which the disk could
//   poll is counted lost (late_polls()): the class driver logs it as lost.
// - The answer: success is a medium present; NOT READY with "medium not present" (ASC 0x3A)
//   a medium gone; UNIT ATTENTION with "medium may have changed" (ASC 0x28) a medium
//   changed, and present. Every arrival (not present before, present now) and every
//   change counts in media_changes(), as the class driver's media change count does; other
//   answers leave the state as it is.
//
// Rules chosen (the class driver's behaviour with idle power management):
// - Polling pauses only for the disk's own reasons: while the disk's own device power state
//   (the set-power requests that pass through it) is not D0 or is going below D0, and after
//   it has started to leave (surprise removal, removal). The disk keeps no idle timer of its
//   own (removable disks do not idle themselves), so a reader that puts itself into runtime
//   D3 underneath is polled on: the class driver does not see the reader's device power and
//   neither waits for D0 nor stops. The seconds the disk itself is below D0 do not count
//   against a poll that is out.
// - Requests of any kind (polls, reads, writes, device control) go down whatever power state
//   the reader is in or going to: nothing here waits for D0.
#pragma once

#include <atomic>

#include <nt/kernel.h>

namespace ntsim_test {

enum class Medium { Unknown, Present, NotPresent };

class MediaChangePolling {
public:
    static constexpr ULONG kLostAfterSeconds = 60;

    // Polls `target` once a second from now on. PASSIVE_LEVEL.
    void start(PDEVICE_OBJECT target);
    // No poll after this one; one already out may still complete. PASSIVE_LEVEL.
    void stop();
    // Waits until no poll is out and the timer's DPC has run its last (before the disk
    // goes). PASSIVE_LEVEL.
    void drain();
    // Passes a power request of the disk down to `lower`, following the disk's own device
    // power state: polls pause as a set-power below D0 goes down and resume once a
    // set-power to D0 has completed below.
    NTSTATUS pass_power(PDEVICE_OBJECT lower, PIRP irp);

    // Whether `irp` is the poll now out (tests that count a driver's queued requests
    // leave the polls out).
    bool is_poll(PIRP irp) const { return irp != nullptr && out_irp_ == irp; }
    ULONG polls() const { return polls_; }
    ULONG media_changes() const { return changes_; }
    Medium medium() const { return medium_; }
    ULONG late_polls() const { return late_; }

private:
    static VOID NTAPI tick(PKDPC dpc, PVOID context, PVOID, PVOID);
    static NTSTATUS NTAPI completed(PDEVICE_OBJECT, PIRP irp, PVOID context);
    static NTSTATUS NTAPI powered_up(PDEVICE_OBJECT, PIRP irp, PVOID context);
    void set_power_up(bool up);
    bool may_poll() const;  // under lock_
    void send();            // DISPATCH_LEVEL, lock_ not held
    void answer(const SCSI_REQUEST_BLOCK& srb, const SENSE_DATA* sense);

    KTIMER timer_{};
    KDPC dpc_{};
    KEVENT idle_{};  // signalled as a poll comes back (drain() waits for it)
    KSPIN_LOCK lock_ = 0;
    PDEVICE_OBJECT target_ = nullptr;
    bool running_ = false;
    std::atomic<bool> out_{false};  // a poll is out: set by the DPC, cleared by its completion
    ULONG out_seconds_ = 0;
    bool power_up_ = true;  // the disk's own device power is D0 and not going down
    std::atomic<ULONG> polls_{0}, changes_{0}, late_{0};
    std::atomic<Medium> medium_{Medium::Unknown};
    std::atomic<PIRP> out_irp_{nullptr};
};

} // namespace ntsim_test
