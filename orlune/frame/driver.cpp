// Driver load and unload.
#include "driver.h"
#include "general.h"
#include "../scsi/scsi_dispatch.h"
#include "trace.h"

// Windows 8 (6.2) brings the non-executable non-paged pool and MDL mappings.
static void choose_pool_type()
{
    RTL_OSVERSIONINFOW version;
    RtlZeroMemory(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    // On failure the values set by DriverEntry stand.
    if (!NT_SUCCESS(RtlGetVersion(&version)))
        return;
    // The minor version counts only under major 6: 6.2 and 10.0 pass, 6.1 does not.
    if (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2)) {
        PoolType = NonPagedPoolNx;
        MdlMappingFlag = MdlMappingNoExecute;
    }
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    // Set before choose_pool_type, which overwrites them only on Windows 8 and later.
    PoolType = NonPagedPool;
    MdlMappingFlag = 0;
    choose_pool_type();

    // Every slot gets the default first and the specific handlers then replace theirs. The maximum
    // is itself a valid index, hence <=.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
        DriverObject->MajorFunction[i] = DispatchDefault;
    DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateDevCtl;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateDevCtl;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateDevCtl;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchCreateDevCtl;
    DriverObject->MajorFunction[IRP_MJ_SCSI] = DispatchScsi;
    DriverObject->DriverStartIo = DriverStartIo;
    DriverObject->DriverExtension->AddDevice = DriverAddDevice;
    DriverObject->DriverUnload = DriverUnload;

    trace_ring_init();
    return STATUS_SUCCESS;
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
    // Pairs with trace_ring_init in DriverEntry. Unload runs after the driver's devices are gone,
    // so only this driver-wide state is left to free.
    trace_ring_free();
}
