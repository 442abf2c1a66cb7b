// The mount manager as the host's storage stand-ins reach it: the volume stack tells it
// that a volume arrived or went, as the volume interface's arrival and removal tell
// Windows' mount manager. It talks to the volume only through the mount-device requests.
//
// Arrival (PASSIVE_LEVEL), in Windows' order:
// 1. IOCTL_MOUNTDEV_QUERY_DEVICE_NAME and IOCTL_MOUNTDEV_QUERY_UNIQUE_ID to the top of the
//    volume's stack; a volume that answers neither gets no letter.
// 2. The drive letter: the first of C to Z that holds no "\DosDevices\X:" value in
//    "\Registry\Machine\System\MountedDevices" (A and B stay for floppies). A letter the
//    database already holds belongs to another volume, also when that volume's id equals
//    the new one's: a volume never takes a letter it does not own.
// 3. The value "\DosDevices\X:" (REG_BINARY, the unique id as the volume gave it) and the
//    symbolic link "\DosDevices\X:" to the volume's device name.
// 4. IOCTL_MOUNTDEV_LINK_CREATED with the link's name (a MOUNTDEV_NAME) to the volume;
//    its answer does not matter.
// 5. The target-device relation of the volume's stack (IRP_MN_QUERY_DEVICE_RELATIONS,
//    TargetDeviceRelation), as registering for its target-device-change notices asks it.
//
// Removal: the link and the value go. Windows keeps the value in its database for the
// volume's next arrival; here it goes with the volume, so that a letter names exactly the
// volumes that are present and each arrival takes the first free letter.
#pragma once

#include <nt/host/kernel.h>

namespace ntsim::mountmgr {

// The letter given ('C' to 'Z'), or 0 when the volume got none.
WCHAR volume_arrival(PDEVICE_OBJECT volume);
// A user gives a present volume another letter (as Disk Management asks the mount
// manager to delete the old point and create the new one): the old link and value go,
// the new ones are made with the same unique id and the volume gets
// IOCTL_MOUNTDEV_LINK_CREATED for the new link. False when the volume has no letter or
// `letter` is taken.
bool change_letter(PDEVICE_OBJECT volume, WCHAR letter);
void volume_removal(PDEVICE_OBJECT volume);
// The letter of a volume that arrived and has not gone, or 0.
WCHAR letter_of(PDEVICE_OBJECT volume);

} // namespace ntsim::mountmgr
