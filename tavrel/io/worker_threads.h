// The worker threads of the function device and the request road through them: the
// internal-device-control thread routes the children's SRBs into IoQueue, the io thread
// runs one queued request at a time with the I/O token, the polling thread runs the
// core's periodic pass. Start and stop run at PASSIVE_LEVEL in the PnP paths.
#pragma once

#include <nt/kernel.h>

struct fdx;

NTSTATUS tav_start_iothread(fdx* fdx);
NTSTATUS tav_start_pollingthread(fdx* fdx);
NTSTATUS tav_start_internaldevctrlthread(fdx* fdx);
// The card-detect thread, when the settings ask for it (a reader without it succeeds).
NTSTATUS tav_start_carddetectthread(fdx* fdx);
void tav_stop_carddetectthread(fdx* fdx);
// The stop path takes the I/O token before it stops the threads that use it: from the
// thread holding it, from the power path that keeps it while the reader is out of D0, or
// at once when the start has not given it yet (or a stop already took it).
void tav_take_token_for_stop(fdx* fdx);
// Each of these is called with the token held by the stop path; it hands the token to the
// thread, which gives it back as it ends, and takes it back.
void tav_stop_iothread(fdx* fdx);
void tav_stop_pollingthread(fdx* fdx);
void tav_stop_internaldevctrlthread(fdx* fdx);

VOID NTAPI tav_io_thread(PVOID context);
VOID NTAPI tav_internal_dev_ctrl_thread(PVOID context);
void tav_process_internal_dev_ctrl_irp(fdx* fdx, PIRP irp);
void tav_process_irp(fdx* fdx, PIRP irp);

// Puts a request into IoQueue and counts it for the io thread.
void tav_queue_for_io_thread(fdx* fdx, PIRP irp);
// Completes every request left in a queue with STATUS_DELETE_PENDING, one request count
// each; with `of`, only the requests sent to that device or of that file object.
void tav_drain_queue(fdx* fdx, PIO_CSQ queue, PVOID of = nullptr);
