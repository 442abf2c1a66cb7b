// SCSI pass-through requests as the dispatch routines see them (the header as
// io/passthru_header.h reads it): the LUN forced to the child's, the commands that run at
// once, and the data buffer of a direct request.
#pragma once

#include <nt/kernel.h>

// Stores the LUN in the header (byte 5 of both layouts) when the request holds a whole header.
void tav_set_passthrough_lun(PIRP irp, UCHAR lun);

// TRUE for the commands a child runs at once: SECURITY PROTOCOL IN and OUT and the SD
// extension media commands (0xA2, 0xB5, 0xEC, 0xED).
bool tav_check_ge_cmd(PIRP irp);

// Prepares the data buffer of IOCTL_SCSI_PASS_THROUGH_DIRECT: the caller's buffer is
// described by an MDL that becomes the request's MdlAddress, locked for writing and mapped
// into system space. The header the caller sent is left as it came (no kernel address
// ever goes back to the caller): the executor finds the data through the request's MDL.
// A request with a data length of 0 needs nothing; a data length without a buffer is
// refused. The MDL is released when the request completes.
NTSTATUS tav_prepare_for_scsi_passthrough_direct(PIRP irp);
