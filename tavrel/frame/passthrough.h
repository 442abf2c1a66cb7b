// SCSI pass-through requests as the dispatch routines see them: the header in the system
// buffer (the 44-byte layout of a 32-bit caller, or the native one), the LUN forced to the
// child's, the commands that run at once, and the data buffer of a direct request.
#pragma once

#include <nt/kernel.h>

// What the dispatch routines read of a header, widened from either layout.
struct tav_pt_header {
    UCHAR Cdb[16];
    UCHAR CdbLength;
    ULONG DataTransferLength;
    PVOID DataBuffer; // the caller's address (direct requests only)
};

// Bytes a whole header takes for this request's caller: 44 for a 32-bit caller, else the native size.
ULONG tav_pt_header_size(PIRP irp);

// Reads the header of an IOCTL_SCSI_PASS_THROUGH(_DIRECT) request; FALSE when the input
// does not hold a whole header or there is no system buffer.
BOOLEAN tav_read_pt_header(PIRP irp, tav_pt_header* header);

// Stores the LUN in the header (byte 5 of both layouts) when the input holds a whole header.
void tav_set_passthrough_lun(PIRP irp, UCHAR lun);

// TRUE for the commands a child runs at once: SECURITY PROTOCOL IN and OUT and the SD
// extension media commands (0xA2, 0xB5, 0xEC, 0xED).
bool tav_check_ge_cmd(PIRP irp);

// Prepares the data buffer of IOCTL_SCSI_PASS_THROUGH_DIRECT: the caller's buffer is
// described by an MDL that becomes the request's MdlAddress, locked for writing and mapped
// into system space. The header the caller sent is left as it came (no kernel address
// ever goes back to the caller): the executor finds the data through the request's MDL.
// A request with a data length of 0 needs nothing. The MDL is released when the request
// completes.
NTSTATUS tav_prepare_for_scsi_passthrough_direct(PIRP irp);
