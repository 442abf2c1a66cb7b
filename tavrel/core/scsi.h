// The core's SCSI command record and the SCSI object that keeps one sense record per LUN.
#pragma once

#include <nt/kernel.h>

struct cr;

constexpr ULONG SCSI_SENSE_LEN = 18;
// LUNs the chip-set descriptors can produce (a LUN map nibble holds at most 2 today).
constexpr UCHAR SCSI_MAX_LUNS = 8;

struct srb {
    PUCHAR cmnd;
    ULONG request_bufflen;
    PVOID request_buffer;
    LONG resid;
    UCHAR lun;
    LONG status; // 0 GOOD, 2 CHECK CONDITION
    UCHAR sense_data[SCSI_SENSE_LEN];
    LONG data_dir; // 1 to the device, 2 from the device, 3 none
    LONG cdb_len;
    // Set by the I/O engine when the request comes from the driver itself, from kernel
    // mode or from a caller with administrator rights: only such requests may run the
    // vendor commands that reach chip registers, PHY, configuration space or card
    // registers.
    UCHAR privileged;
    // Who asked: the file object of the caller's handle (NULL for the driver's own
    // requests and the disk class driver's). The SD relay serves its mode to one caller.
    PVOID caller;
};

// A tool's command batch, kept apart from the command buffer until it is sent, so the
// driver's own batches between two vendor commands never mix with it.
struct vendor_batch {
    ULONG words[256];
    ULONG count;
    UCHAR read_back[256]; // read entry n's value after the last send
};

struct scsi {
    struct srb* srb;
    struct cr* cr;
    UCHAR sense[SCSI_MAX_LUNS][SCSI_SENSE_LEN];
    vendor_batch batch;
};

scsi* scsi_alloc();
void scsi_release(scsi* scsi);
