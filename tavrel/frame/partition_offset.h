// The offset of the first partition on a child's disk, as the disk stack above the child
// reports it: the drive-letter lookup matches it against the partition manager's ids.
#pragma once

#include <nt/kernel.h>

// Asks the top of the child's stack for its drive layout (IOCTL_DISK_GET_DRIVE_LAYOUT_EX)
// and writes the first partition's starting offset as "#%016llx" into the child's
// PartitionOffset. FALSE, leaving it, when the layout cannot be had. PASSIVE_LEVEL; the
// caller must not hold the I/O token (the disk reads the card to answer).
bool tav_get_pdo_disk_partition_offset(PDEVICE_OBJECT child);
