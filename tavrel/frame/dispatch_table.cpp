// The driver's dispatch table.
#include "add_device.h"
#include "dispatch.h"

// Fills the driver object so that the I/O manager calls these handlers; reads and writes share
// tav_readwrite. A major function left unset keeps the system's default handler, which fails it
// with STATUS_INVALID_DEVICE_REQUEST. AddDevice sits in the driver extension, not in the table.
void tav_set_dispatch_routines(PDRIVER_OBJECT driver)
{
    driver->MajorFunction[IRP_MJ_CREATE] = tav_dispatch_create;
    driver->MajorFunction[IRP_MJ_CLOSE] = tav_dispatch_close;
    driver->MajorFunction[IRP_MJ_READ] = tav_readwrite;
    driver->MajorFunction[IRP_MJ_WRITE] = tav_readwrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = tav_dispatch_device_control;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = tav_internalctrl;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = tav_shutdown;
    driver->MajorFunction[IRP_MJ_CLEANUP] = tav_clean;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = tav_sysctrl;
    driver->MajorFunction[IRP_MJ_PNP] = tav_dispatch_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = tav_dispatch_power;
    driver->DriverExtension->AddDevice = tav_adddevice;
}
