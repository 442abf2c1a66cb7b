// The driver's own SCSI commands to its LUNs: a buffered pass-through request of the
// function device, run by the io thread like any queued request. PASSIVE_LEVEL, and never
// while the caller holds the I/O token (the io thread needs it).
#pragma once

#include <nt/kernel.h>

struct fdx;

// Data direction of tav_send_cmd.
constexpr UCHAR TAV_SEND_TO_CARD = 0;
constexpr UCHAR TAV_SEND_FROM_CARD = 1;
constexpr UCHAR TAV_SEND_NO_DATA = 2;

// How long the caller waits for the io thread to finish the command (seconds); a request
// still queued then is cancelled, one in execution is waited for (its transfers are bounded).
constexpr LONG TAV_SEND_CMD_WAIT_S = 10;

// Runs the CDB (1 to 16 bytes) on `lun`. With data, `buffer` and `*length` (not 0) give it;
// on return *length is the number of bytes moved. A check condition is
// STATUS_IO_DEVICE_ERROR; a command the io thread did not take in time is STATUS_CANCELLED.
NTSTATUS tav_send_cmd(fdx* fdx, UCHAR lun, const UCHAR* cdb, UCHAR cdb_length, PVOID buffer, PULONG length,
                      UCHAR type);
