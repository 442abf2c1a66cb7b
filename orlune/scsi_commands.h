// The SCSI commands StartIo answers itself.
#pragma once

#include <nt/kernel.h>

#include "pdx.h"
#include "scsi_sense.h"

// Runs the SRB's CDB: the byte count of the answer, or an error word.
LONG Scsi_DispatchCdb(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb);
