// The child (LUN) devices of the reader: the removable disks the disk class driver sits on.
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

// Creates the child of one LUN into fdx->ChildPdo[lun] and *child.
NTSTATUS tav_create_child_pdo(PDEVICE_OBJECT fdo, PDEVICE_OBJECT* child, UCHAR lun);

// Creates the children of LUN 0 to LunCount - 1: all or none (LunCount 0 on failure).
NTSTATUS tav_create_childen_pdos(PDEVICE_OBJECT fdo);

// Deletes every child below LunCount and clears ChildPdo; LunCount becomes 0.
void tav_delete_children(fdx* fdx);
