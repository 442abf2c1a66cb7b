// A small layer over the kernel that the whole driver uses: tagged pool, stalls and
// sleeps, atomic bit operations, the request count and the I/O token of the function
// device, request completion and synchronous forwarding, a long wait that notices a
// vanished reader, device-state checks, and name tables for traces. The core and the card
// and chip code reach the kernel for these services only through here.
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

// Pool. Sizes of 0 or less give NULL without asking the pool.
PVOID tav_alloc_pool_zeroed(LONG size); // tag "AZ16", zeroed
PVOID tav_alloc_buffer(LONG size);      // tag "MV16": core and card code
void tav_free_pool(PVOID block);        // NULL is ignored

// Busy-waits (any IRQL) and sleeps (PASSIVE_LEVEL, not alertable).
void tav_stall_us(ULONG n);
void tav_stall_ms(ULONG n);
void tav_delay_ms(ULONG n);

// System time in milliseconds since 1601.
LONGLONG tav_get_time_ms();

// Atomic bit operations on 32-bit words (bit n mod 32); the test is a plain read.
void tav_set_bit(ULONG n, volatile LONG* word);
void tav_clear_bit(ULONG n, volatile LONG* word);
BOOLEAN tav_test_bit(ULONG n, const volatile LONG* word);

// Request count of the function device (DISPATCH_LEVEL or below); both return the new count.
LONG tav_incr_io_count(fdx* fdx);
LONG tav_decr_io_count(fdx* fdx);

// The I/O token: one holder at a time. Taking it waits without time-out (PASSIVE_LEVEL).
void tav_lock_device(fdx* fdx);
void tav_unlock_device(fdx* fdx);

// Atomically replaces CurrentIrp.
void tav_set_current_irp(fdx* fdx, PIRP irp);

// Stores status and information, completes without priority boost, returns the status.
NTSTATUS tav_complete_irp(PIRP irp, NTSTATUS status, ULONG_PTR information);

// Marks the SRB failed with check condition and no data moved; fixed-format sense data
// (`response_code` 0x70 current or 0x71 deferred, sense key, ASC) go into its sense buffer,
// as much as fits, unless autosense is off.
void tav_srb_check_condition(PSCSI_REQUEST_BLOCK srb, UCHAR response_code, UCHAR key, UCHAR asc);

// Completion routine of tav_forward_irp_sync: signals the event in `context`.
NTSTATUS NTAPI tav_sync_completion(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// Passes the request to the lower driver and waits until it completes there; returns its
// final status. The caller still owns the request and completes it (PASSIVE_LEVEL).
NTSTATUS tav_forward_irp_sync(fdx* fdx, PIRP irp);

// KeWaitForSingleObject cut into 300 s slices; after each slice that timed out the reader
// is probed and a vanished reader ends the wait with STATUS_TIMEOUT (PASSIVE_LEVEL).
NTSTATUS tav_wait_for_single_object(fdx* fdx, PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                    BOOLEAN alertable, PLARGE_INTEGER timeout);

// Device state as a status for a request.
NTSTATUS tav_check_fdo_accessible(fdx* fdx);
NTSTATUS tav_check_device_accessible(PDEVICE_OBJECT device);

// TRUE when the first n characters are equal (TRUE for n 0 or less).
BOOLEAN tav_wcs_equal_n(PCWSTR a, PCWSTR b, LONG n);

// Names for traces.
PCSTR tav_irql_name(KIRQL irql);
PCSTR tav_scsi_opcode_name(UCHAR opcode);
PCSTR tav_device_state_name(LONG state);
