// Which device-control codes need a reader in selective suspend woken to D0 before they
// run. With keep_dx_ignore_ioctl_en set, only the codes that reach the hardware or the card
// wake it, and the drive map, which waits for the I/O token that the power path holds while
// the reader is below D0 (it would otherwise wait until some other request woke the reader);
// the others are answered from what the driver holds.
#include "device_interface.h"
#include "dispatch.h"

bool tav_ioctl_need_wake_to_d0_fdo(ULONG code, UCHAR keep)
{
    if (keep == 0) {
        return code != IOCTL_TAV_GET_SS_STATE;
    }
    switch (code) {
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
    case IOCTL_TAV_READ_CFG:
    case IOCTL_TAV_WRITE_CFG:
    case IOCTL_TAV_GET_LUN_DRIVE:
        return true;
    default:
        return false;
    }
}

bool tav_ioctl_need_wake_to_d0_pdo(ULONG code, UCHAR keep)
{
    if (keep == 0) {
        return true;
    }
    switch (code) {
    case IOCTL_SCSI_GET_ADDRESS:
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
    case IOCTL_ATA_PASS_THROUGH:
    case IOCTL_ATA_PASS_THROUGH_DIRECT:
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_MEDIA_TYPES:
    case IOCTL_SFFDISK_DEVICE_COMMAND:
    case IOCTL_STORAGE_GET_MEDIA_TYPES:
    case IOCTL_STORAGE_QUERY_PROPERTY:
    case IOCTL_MOUNTDEV_LINK_CREATED:
        return true;
    default:
        return false;
    }
}
