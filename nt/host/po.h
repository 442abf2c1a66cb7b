// Power requests: system and device power states, power IRPs, wait-wake,
// idle detection, and the routine look-up by name through which drivers find
// the power-framework routines (their records and routine types are in nt/ext).
//
// The power states and actions themselves are declared in io.h beside the
// stack-location parameters that carry them; DEVICE_WAKE_DEPTH is in nt/ext.
#pragma once

#include "io.h"

// Entries of DEVICE_CAPABILITIES.DeviceState: one per SYSTEM_POWER_STATE.
#define POWER_SYSTEM_MAXIMUM 7

extern "C" {

// Completion of a power IRP requested with PoRequestPowerIrp.
typedef VOID NTAPI REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                          PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

NTKERNELAPI NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
NTKERNELAPI POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
NTKERNELAPI NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                             PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);
NTKERNELAPI BOOLEAN NTAPI PoGetSystemWake(PIRP Irp);
NTKERNELAPI VOID NTAPI PoSetSystemWake(PIRP Irp);

// Power-setting notices (the console display state among them), PASSIVE_LEVEL.
typedef NTSTATUS NTAPI POWER_SETTING_CALLBACK(LPCGUID SettingGuid, PVOID Value, ULONG ValueLength, PVOID Context);
typedef POWER_SETTING_CALLBACK* PPOWER_SETTING_CALLBACK;
NTKERNELAPI NTSTATUS NTAPI PoRegisterPowerSettingCallback(PDEVICE_OBJECT DeviceObject, LPCGUID SettingGuid,
                                                          PPOWER_SETTING_CALLBACK Callback, PVOID Context,
                                                          PVOID* Handle);
NTKERNELAPI NTSTATUS NTAPI PoUnregisterPowerSettingCallback(PVOID Handle);

// Looks a kernel routine up by its exported name; NULL when this system version has none of that name.
NTKERNELAPI PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

// Information levels of ZwPowerInformation, at their Windows values; only the platform's
// always-on-always-connected flag (one BOOLEAN) is answered.
typedef enum _POWER_INFORMATION_LEVEL {
    PlatformInformation = 66,
} POWER_INFORMATION_LEVEL;

NTSYSAPI NTSTATUS NTAPI ZwPowerInformation(POWER_INFORMATION_LEVEL InformationLevel, PVOID InputBuffer,
                                           ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength);

} // extern "C"
