// The reader's worker threads: created at START_DEVICE, killed when the
// resources are released (stop, removal, the removal after a failed start;
// a surprise removal leaves them to the removal that follows).
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

// Bits of the card-init and icon requests.
constexpr UCHAR CARD_INIT_SD = 0x01;
constexpr UCHAR CARD_INIT_MS = 0x02;

// Control of one thread: its wake event, stop flag and referenced thread object.
struct worker_thread {
    PKEVENT event;
    UCHAR* stop;
    PVOID* object;
};

// Clears the stop flag, initialises the event and starts routine(pdx).
NTSTATUS worker_thread_create(fdo_pdx* pdx, worker_thread t, PKSTART_ROUTINE routine, PCSTR name);
// Sets the stop flag, wakes the thread and waits for its end (PASSIVE_LEVEL).
void worker_thread_kill(fdo_pdx* pdx, worker_thread t, PCSTR name);
// The top of every thread's loop: waits for a wake, clears the event and
// returns TRUE when the thread is to end.
BOOLEAN worker_thread_wait(worker_thread t);

NTSTATUS pnp_create_io_ctrl_thread(fdo_pdx* pdx);
NTSTATUS pnp_create_card_init_thread(fdo_pdx* pdx);
NTSTATUS pnp_create_led_ctrl_thread(fdo_pdx* pdx);
void pnp_kill_io_ctrl_thread(fdo_pdx* pdx);
void pnp_kill_card_init_thread(fdo_pdx* pdx);
void pnp_kill_led_ctrl_thread(fdo_pdx* pdx);

// Every worker thread, runtime-D3 ones included, in their start order.
NTSTATUS pnp_create_worker_threads(fdo_pdx* pdx);
// Kills every thread still running, in the same order.
void pnp_kill_worker_threads(fdo_pdx* pdx);
