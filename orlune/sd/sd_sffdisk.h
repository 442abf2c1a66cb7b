// The SFFDISK device command: an SD command from a user caller, run in a
// work item while StartIo holds the request as its current packet.
#pragma once

#include <nt/kernel.h>

// Work item routine (PASSIVE_LEVEL); context: fdo_pdx, the IRP parked in it.
VOID NTAPI sd_sffdisk_dev_cmd(PDEVICE_OBJECT Fdo, PVOID Context);
