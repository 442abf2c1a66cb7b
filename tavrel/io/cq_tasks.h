// The task records of SD command queueing and the completion of their requests (shared by
// the io thread's engine and the command-queue thread).
#pragma once

#include "cq_engine.h"

// A task for `irp` (an SRB READ(10)/WRITE(10) request) with card task id `id`; NULL
// without memory.
tav_cq_task* tav_cq_task_new(fdx* fdx, PIRP irp, UCHAR id);
void tav_cq_task_append(fdx* fdx, tav_cq_task* task);
// The task with id `id`, or the first one for -1; NULL when none.
tav_cq_task* tav_cq_task_find(fdx* fdx, LONG id);
// Unlinks and frees the task (its request already completed).
void tav_cq_task_free(fdx* fdx, tav_cq_task* task);

// Completes a request of the queue with `status` and no data (SRB status error, CHECK
// CONDITION) and gives back its OutstandingIO count.
void tav_cq_fail_irp(fdx* fdx, PIRP irp, NTSTATUS status);
// Completes a task's request (its SRB and IoStatus already filled), frees the task and
// clears its id.
void tav_complete_cq_task_done(fdx* fdx, tav_cq_task* task);
// Every task on the card, every request in CqQueue, failed with `status`.
void tav_complete_cq_list(fdx* fdx, NTSTATUS status = STATUS_UNSUCCESSFUL);
void tav_complete_cq_seq_list(fdx* fdx, NTSTATUS status = STATUS_UNSUCCESSFUL);

// The last request moved into CqQueue (NULL: forgotten).
void tav_cq_update_from_srb(fdx* fdx, PSCSI_REQUEST_BLOCK srb);
// Command queueing off for this card until it is added again.
void tav_disable_cq_after_fail(fdx* fdx);
// A failed batch, status check or task: everything queued fails, the mode is left and the
// card recovered.
void tav_cq_after_failure(fdx* fdx, int failure);
