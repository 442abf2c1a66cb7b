/*
 * Loads successfully without registering a dispatch routine or a device.
 */
#include <nt/kernel.h>

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path)
{
    UNREFERENCED_PARAMETER(driver);
    UNREFERENCED_PARAMETER(registry_path);
    return STATUS_SUCCESS;
}
