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
void tav_stop_iothread(fdx* fdx);
void tav_stop_pollingthread(fdx* fdx);
void tav_stop_internaldevctrlthread(fdx* fdx);

VOID NTAPI tav_io_thread(PVOID context);
VOID NTAPI tav_internal_dev_ctrl_thread(PVOID context);
void tav_process_internal_dev_ctrl_irp(fdx* fdx, PIRP irp);
void tav_process_irp(fdx* fdx, PIRP irp);

// Puts a request into IoQueue and counts it for the io thread.
void tav_queue_for_io_thread(fdx* fdx, PIRP irp);
// Completes every request left in a queue with STATUS_DELETE_PENDING, one request count each.
void tav_drain_queue(fdx* fdx, PIO_CSQ queue);
