// Drive icons, labels and friendly names of the child disks for the shell:
// the drive letter learnt from the mount manager's notice or its table, the
// DriveIcons keys of that letter, and FriendlyName in the child's instance key
// (PASSIVE_LEVEL, outside the card mutex).
#pragma once

#include <nt/kernel.h>

#include "pdx.h"

// The mount manager's link-created (IOCTL_MOUNTDEV_LINK_CREATED) or
// link-deleted notice handed over by the child's device control.
NTSTATUS IconDetectDriveLetterChange(PDEVICE_OBJECT Pdo, PIRP Irp, ULONG code);
// Searches MountedDevices for the child's letter.
NTSTATUS IconGetDriveLetter(PDEVICE_OBJECT Pdo);
NTSTATUS IconRegKeySet(PDEVICE_OBJECT Pdo);
NTSTATUS IconRegKeyDel(PDEVICE_OBJECT Pdo);
// Deletes the icons and labels of the SD LUN's and the Memory Stick LUN's children.
void IconDelCardLuns(fdo_pdx* pdx);
// Deletes icon entries left behind that point at the driver's icon library.
void IconForceDel(fdo_pdx* pdx);
NTSTATUS SetFriendName(pdo_pdx* child);
