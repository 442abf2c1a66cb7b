// The card-detect thread: the optional second way of keeping the child disks in step with
// the cards. Every `detect_interval` milliseconds it asks each LUN for its card status
// record with the vendor device-information command, runs the card-status steps on it
// and, with `mac`, asks the PnP manager to enumerate the children again. While it runs
// the core queues no bus-relations work. PASSIVE_LEVEL.
#pragma once

#include <nt/kernel.h>

struct fdx;

// Whether the settings ask for the thread on this reader.
bool tav_carddetect_needed(fdx* fdx);
VOID NTAPI tav_carddetect_thread(PVOID context);
// The LUN's 16-byte card status record through the io thread; *length in: the buffer's
// size, out: the bytes received.
NTSTATUS tav_send_read_status_cmd(fdx* fdx, UCHAR lun, PUCHAR buffer, PULONG length);
