// Power requests of the function device and its children: system requests turned into
// device requests, the D0 exit (I/O token taken, chip suspended) and the D0 entry (chip
// resumed, token given back), and wait-wake.
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

// Context of a device power request the driver makes (pool tag "CP12").
struct tav_power_context {
    PVOID Irp;          // the system request to complete, or NULL; for a child request the event
    PVOID DeviceObject; // the function device; for a child request the child's extension
};

// IRP_MJ_POWER by device kind.
NTSTATUS tav_pwr_fdo(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS tav_pwr_pdo(PDEVICE_OBJECT child, PIRP irp);

// System requests (the request is marked pending; both return STATUS_PENDING).
NTSTATUS tav_pwr_fdo_system_querypwr(fdx* fdx, PIRP irp);
NTSTATUS tav_pwr_fdo_system_setpwr(fdx* fdx, PIRP irp);
// Device requests.
NTSTATUS tav_pwr_fdo_device_querypwr(fdx* fdx, PIRP irp);
NTSTATUS tav_pwr_fdo_device_setpwr(fdx* fdx, PIRP irp);

// Callback of the device request made for a system request.
VOID NTAPI tav_dev_pwr_completion(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                                  PIO_STATUS_BLOCK io_status);

// The end of a power request: nPowerAction and the request count lowered together.
void tav_power_action_end(fdx* fdx);

// The I/O token as the power path holds it from the D0 exit to the D0 entry: taken once,
// given back once, however many failure paths try to give it back.
void tav_power_take_token(fdx* fdx);
void tav_power_give_token(fdx* fdx);

// Queues the power-up work item unless one is pending (DISPATCH_LEVEL or below); false
// when no work item could be allocated.
bool tav_queue_pwrup_work(fdx* fdx, PCSTR queued_message, PCSTR failed_message);
// The after-power-on work: chip resumed when the reader is in D0, then the token given back.
void tav_do_after_ss_after_pwron(fdx* fdx);
// The same for a wake in its own thread, holding the after-power-on gate where the
// power-up work item would hold it, so no two power-ups resume the chip at once.
void tav_do_after_wake_pwron(fdx* fdx);
// The chip prepared for power-off once per power cycle.
void tav_do_bef_dev_pwroff(fdx* fdx);
// Nothing beyond its trace lines: the device has left D0 for a system request.
void tav_do_before_ss_after_pwroff(fdx* fdx);

// Callback of a child's device request: sets the event in the context's Irp.
VOID NTAPI tav_dev_pwr_completion_for_DFx_child(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                                                PVOID context, PIO_STATUS_BLOCK io_status);

// Requests `state` for every reported child, one at a time, waiting for each (PASSIVE_LEVEL).
void tav_request_children_power(fdx* fdx, DEVICE_POWER_STATE state);

// The eject and remove marks of every LUN cleared.
void tav_clear_card_marks(fdx* fdx);

// Wait-wake.
bool tav_wait_wake_enabled(const fdx* fdx);
NTSTATUS tav_issue_wait_wake(fdx* fdx);
void tav_cancel_wait_wake(fdx* fdx);
NTSTATUS NTAPI tav_wait_wake_completion(PDEVICE_OBJECT fdo, PIRP irp, PVOID context);

// kc61 and kc61b take some power steps of their own.
bool tav_kc61_family(const fdx* fdx);

// Names for traces.
PCSTR tav_system_power_name(LONG state);
PCSTR tav_device_power_name(LONG state);
PCSTR tav_power_minor_name(UCHAR minor);
