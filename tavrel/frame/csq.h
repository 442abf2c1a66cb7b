// The cancel-safe queues of the function device: IoQueue (the io thread's work),
// InternalDevCtrlQueue (SRB requests of the children) and CqQueue (SD command queueing).
// Each keeps its requests in a list head of fdx, linked through the request's own list
// entry, under its own spin lock. A request cancelled while it waits completes with
// STATUS_CANCELLED; the first two queues then give back the count it took when it was queued.
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

// Sets up IoQueue and InternalDevCtrlQueue with their list heads and locks (AddDevice).
void tav_init_queues(fdx* fdx);

// Sets up CqQueue (start-up, when SD command queueing is configured).
void tav_init_cq_queue(fdx* fdx);

// The routines of the queues (the system's cancel-safe queue calls them).
VOID NTAPI tav_csq_insert_irp(PIO_CSQ csq, PIRP irp);
VOID NTAPI tav_csq_insert_irp2(PIO_CSQ csq, PIRP irp);
VOID NTAPI tav_csq_insert_cq_irp(PIO_CSQ csq, PIRP irp);
VOID NTAPI tav_csq_remove_irp(PIO_CSQ csq, PIRP irp);
VOID NTAPI tav_csq_remove_irp2(PIO_CSQ csq, PIRP irp);
VOID NTAPI tav_csq_remove_cq_irp(PIO_CSQ csq, PIRP irp);
PIRP NTAPI tav_csq_peek_irp(PIO_CSQ csq, PIRP irp, PVOID peek_context);
PIRP NTAPI tav_csq_peek_cq_irp(PIO_CSQ csq, PIRP irp, PVOID peek_context);
VOID NTAPI tav_csq_acquire_lock(PIO_CSQ csq, PKIRQL irql);
VOID NTAPI tav_csq_release_lock(PIO_CSQ csq, KIRQL irql);
VOID NTAPI tav_csq_acquire_cq_lock(PIO_CSQ csq, PKIRQL irql);
VOID NTAPI tav_csq_release_cq_lock(PIO_CSQ csq, KIRQL irql);
VOID NTAPI tav_csq_complete_cancelled_irp(PIO_CSQ csq, PIRP irp);
VOID NTAPI tav_csq_complete_cancelled_irp2(PIO_CSQ csq, PIRP irp);
VOID NTAPI tav_csq_complete_cancelled_cq_irp(PIO_CSQ csq, PIRP irp);

// Takes every request of `file` out of IoQueue and completes each with STATUS_CANCELLED
// and Information 0, giving back its count (IRP_MJ_CLEANUP of that file).
void tav_cancel_file_requests(fdx* fdx, PFILE_OBJECT file);

// LBA, block count and direction (1 write, 2 read) of a queued READ(10)/WRITE(10) SRB
// request; FALSE for any other request.
struct tav_rw_info {
    ULONGLONG lba;
    ULONG count;
    UCHAR dir;
};
BOOLEAN tav_csq_rw_info(PIRP irp, tav_rw_info* info);
