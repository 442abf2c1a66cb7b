// The PCI bus driver's D3cold support interface, obtained with IRP_MN_QUERY_INTERFACE:
// lets a function driver allow or forbid D3cold and ask whether the platform can wake
// the device from it.
#pragma once

#define D3COLD_SUPPORT_INTERFACE_VERSION 1

// {B38290E5-3CD0-4F9D-9937-F5FE2B44D47A}
inline constexpr GUID GUID_D3COLD_SUPPORT_INTERFACE = {
    0xb38290e5, 0x3cd0, 0x4f9d, {0x99, 0x37, 0xf5, 0xfe, 0x2b, 0x44, 0xd4, 0x7a}};

// Deepest device state from which the device can still wake the system.
typedef enum _DEVICE_WAKE_DEPTH {
    DeviceWakeDepthNotWakeable = 0,
    DeviceWakeDepthD0,
    DeviceWakeDepthD1,
    DeviceWakeDepthD2,
    DeviceWakeDepthD3hot,
    DeviceWakeDepthD3cold,
    DeviceWakeDepthMaximum
} DEVICE_WAKE_DEPTH, *PDEVICE_WAKE_DEPTH;

typedef enum _D3COLD_LAST_TRANSITION_STATUS {
    LastDStateTransitionStatusUnknown = 0,
    LastDStateTransitionD3hot,
    LastDStateTransitionD3cold
} D3COLD_LAST_TRANSITION_STATUS, *PD3COLD_LAST_TRANSITION_STATUS;

// The bus driver's routines carry no explicit convention in the Windows headers; 32-bit
// kernel code is compiled with stdcall as its default, so they are stdcall there (NTAPI).
typedef VOID NTAPI SET_D3COLD_SUPPORT(PVOID Context, BOOLEAN D3ColdSupport);
typedef SET_D3COLD_SUPPORT* PSET_D3COLD_SUPPORT;
typedef NTSTATUS NTAPI GET_IDLE_WAKE_INFO(PVOID Context, SYSTEM_POWER_STATE SystemPowerState,
                                    PDEVICE_WAKE_DEPTH DeepestWakeableDstate);
typedef GET_IDLE_WAKE_INFO* PGET_IDLE_WAKE_INFO;
typedef NTSTATUS NTAPI GET_D3COLD_CAPABILITY(PVOID Context, PBOOLEAN D3ColdSupported);
typedef GET_D3COLD_CAPABILITY* PGET_D3COLD_CAPABILITY;
typedef NTSTATUS NTAPI GET_D3COLD_LAST_TRANSITION_STATUS(PVOID Context,
                                                    PD3COLD_LAST_TRANSITION_STATUS LastTransitionStatus);
typedef GET_D3COLD_LAST_TRANSITION_STATUS* PGET_D3COLD_LAST_TRANSITION_STATUS;

typedef struct _D3COLD_SUPPORT_INTERFACE {
    USHORT Size;
    USHORT Version; // D3COLD_SUPPORT_INTERFACE_VERSION
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PSET_D3COLD_SUPPORT SetD3ColdSupport;
    PGET_IDLE_WAKE_INFO GetIdleWakeInfo;
    PGET_D3COLD_CAPABILITY GetD3ColdCapability;
    PGET_D3COLD_CAPABILITY GetBusDriverD3ColdSupport;
    PGET_D3COLD_LAST_TRANSITION_STATUS GetLastTransitionStatus;
} D3COLD_SUPPORT_INTERFACE, *PD3COLD_SUPPORT_INTERFACE;

static_assert(offsetof(D3COLD_SUPPORT_INTERFACE, Context) == sizeof(void*), "D3COLD_SUPPORT_INTERFACE layout");
static_assert(sizeof(D3COLD_SUPPORT_INTERFACE) == 9 * sizeof(void*), "D3COLD_SUPPORT_INTERFACE size");
