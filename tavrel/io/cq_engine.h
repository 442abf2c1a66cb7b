// SD command queueing, the I/O engine's side: READ(10)/WRITE(10) SRB requests waiting in
// IoQueue move into CqQueue, become card tasks in batches (sequential or random mode),
// and the command-queue thread executes the tasks the card reports ready and completes
// their requests. Each request keeps its count of OutstandingIO until it completes.
#pragma once

#include <nt/kernel.h>

struct fdx;

constexpr LONG TAV_CQ_MODE_RANDOM = 0;
constexpr LONG TAV_CQ_MODE_SEQUENTIAL = 1;
constexpr LONG TAV_CQ_MODE_NONE = -1;

// One queued SRB request (non-paged, tag "CMDQ"; freed when its request completes).
struct tav_cq_task {
    LIST_ENTRY list_entry;
    PIRP irp;
    PSCSI_REQUEST_BLOCK Srb;
    UCHAR task_id;
    ULONGLONG lba;
    USHORT sec;
    UCHAR opcode;
    LONG dir; // 2 read, 1 write
    PMDL mdl;
    PVOID vaddr;
};

// Command queueing is configured (a mode parameter is on): CqQueue and the thread exist.
bool tav_cq_configured(const fdx* fdx);
// Start-up: task list, CqEvent, CqQueue, the task words.
void tav_init_cq_state(fdx* fdx);

// The io thread's decision before each request (holding the token and one count of
// IoQueueSem): TRUE when it ran the command queue, so the cycle ends.
bool tav_cq_io_thread_step(fdx* fdx);
// Leaves command-queue mode before a command the queue cannot carry (status 0: after the
// queued tasks; otherwise at once, after a failure). The card's disable result.
int tav_hold_cq(fdx* fdx, int status);
// The polling pass: the chip has idled in RUN long enough with the queue on and nothing
// queued or outstanding, so the queue is to be left.
bool tav_cq_idle_hold_due(fdx* fdx);
// Before a request: does its CDB need the queue left first?
int tav_cdb_needs_cq_hold(const UCHAR* cdb);

// The command-queue thread and its start and stop.
VOID NTAPI tav_cq_thread(PVOID context);
NTSTATUS tav_start_cqthread(fdx* fdx);
void tav_stop_cqthread(fdx* fdx);
