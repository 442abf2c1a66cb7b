// The header of a SCSI pass-through request (IOCTL_SCSI_PASS_THROUGH and _DIRECT) as the
// driver reads it from the system buffer: widened from the caller's layout, the 44-byte
// one of a 32-bit caller or the native one. The dispatch routines (LUN, commands run at
// once, the CPRM gate, the direct data buffer) and the executors read it alike.
#pragma once

#include <nt/kernel.h>

struct spt_header {
    ULONG header_size; // 44 or 56
    UCHAR lun, cdb_length, sense_length, data_in;
    ULONG data_length;
    ULONG_PTR data_offset; // buffered: offset in the system buffer
    PVOID data_buffer;     // direct: the caller's address of the data
    ULONG sense_offset;
    UCHAR cdb[16];
};

// The header of the request (`direct`: of IOCTL_SCSI_PASS_THROUGH_DIRECT); false when there
// is no system buffer, the input does not hold a whole header, or the CDB length is not 1 to 16.
bool tav_read_spt_header(PIRP irp, bool direct, spt_header* h);
