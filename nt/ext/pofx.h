// Power framework (runtime power management of device components): the records a
// driver registers with and the routines it calls. The driver looks the routines up
// by name with MmGetSystemRoutineAddress (they are missing on older systems), so they
// are declared here as pointer types, not as imported functions.
//
// The host build's kernel (ntsim) implements the routines under their system names
// (PoFxRegisterDevice, PoFxStartDevicePowerManagement, PoFxUnregisterDevice,
// PoFxActivateComponent, PoFxIdleComponent, PoFxSetComponentWake, PoFxCompleteIdleState,
// PoFxCompleteIdleCondition, PoFxReportDevicePoweredOn, PoFxCompleteDevicePowerNotRequired,
// PoFxCompleteDirectedPowerDown) and returns them from MmGetSystemRoutineAddress.
#pragma once

#if defined(NT_HOST)
// The mingw-w64 DDK declares the component records and callbacks; the host build takes
// them from here.
typedef struct POHANDLE__* POHANDLE;

#define PO_FX_VERSION_V1 1
#define PO_FX_VERSION_V2 2
#define PO_FX_VERSION PO_FX_VERSION_V2

typedef VOID NTAPI PO_FX_COMPONENT_ACTIVE_CONDITION_CALLBACK(PVOID Context, ULONG Component);
typedef PO_FX_COMPONENT_ACTIVE_CONDITION_CALLBACK* PPO_FX_COMPONENT_ACTIVE_CONDITION_CALLBACK;
typedef VOID NTAPI PO_FX_COMPONENT_IDLE_CONDITION_CALLBACK(PVOID Context, ULONG Component);
typedef PO_FX_COMPONENT_IDLE_CONDITION_CALLBACK* PPO_FX_COMPONENT_IDLE_CONDITION_CALLBACK;
typedef VOID NTAPI PO_FX_COMPONENT_IDLE_STATE_CALLBACK(PVOID Context, ULONG Component, ULONG State);
typedef PO_FX_COMPONENT_IDLE_STATE_CALLBACK* PPO_FX_COMPONENT_IDLE_STATE_CALLBACK;
typedef NTSTATUS NTAPI PO_FX_POWER_CONTROL_CALLBACK(PVOID DeviceContext, LPCGUID PowerControlCode,
                                                    PVOID InBuffer, SIZE_T InBufferSize, PVOID OutBuffer,
                                                    SIZE_T OutBufferSize, PSIZE_T BytesReturned);
typedef PO_FX_POWER_CONTROL_CALLBACK* PPO_FX_POWER_CONTROL_CALLBACK;

typedef struct _PO_FX_COMPONENT_IDLE_STATE {
    alignas(8) ULONGLONG TransitionLatency; // 100 ns units
    ULONGLONG ResidencyRequirement;         // 100 ns units
    ULONG NominalPower;                     // microwatts
} PO_FX_COMPONENT_IDLE_STATE, *PPO_FX_COMPONENT_IDLE_STATE;

typedef struct _PO_FX_COMPONENT_V1 {
    GUID Id;
    ULONG IdleStateCount;
    ULONG DeepestWakeableIdleState;
    PPO_FX_COMPONENT_IDLE_STATE IdleStates;
} PO_FX_COMPONENT_V1, *PPO_FX_COMPONENT_V1;

typedef struct _PO_FX_COMPONENT_V2 {
    GUID Id;
    alignas(8) ULONGLONG Flags;
    ULONG DeepestWakeableIdleState;
    ULONG IdleStateCount;
    PPO_FX_COMPONENT_IDLE_STATE IdleStates;
    ULONG ProviderCount;
    PULONG Providers;
} PO_FX_COMPONENT_V2, *PPO_FX_COMPONENT_V2;

typedef PO_FX_COMPONENT_V2 PO_FX_COMPONENT, *PPO_FX_COMPONENT;
#endif

#define PO_FX_VERSION_V3 3

// Flags of PoFxActivateComponent and PoFxIdleComponent.
#define PO_FX_FLAG_BLOCKING 0x1
#define PO_FX_FLAG_ASYNC_ONLY 0x2

// Device flags (PO_FX_DEVICE_V2/V3 Flags): directed power transitions.
#define PO_FX_DEVICE_FLAG_DFX_CHILDREN_OPTIONAL 0x2ull
#define PO_FX_DEVICE_FLAG_DFX_POWER_REQUIRED 0x4ull
#define PO_FX_DEVICE_FLAG_DFX_FLAGS (PO_FX_DEVICE_FLAG_DFX_CHILDREN_OPTIONAL | PO_FX_DEVICE_FLAG_DFX_POWER_REQUIRED)

// Component flags (PO_FX_COMPONENT_V2 Flags).
#define PO_FX_COMPONENT_FLAG_F0_ON_DX 0x1ull
#define PO_FX_COMPONENT_FLAG_NO_DEBOUNCE 0x2ull

// Unknown values of an idle state.
#define PO_FX_UNKNOWN_POWER 0xFFFFFFFFu
#define PO_FX_UNKNOWN_TIME 0xFFFFFFFFFFFFFFFFull

// Device-level callbacks.
typedef VOID NTAPI PO_FX_DEVICE_POWER_REQUIRED_CALLBACK(PVOID Context);
typedef PO_FX_DEVICE_POWER_REQUIRED_CALLBACK* PPO_FX_DEVICE_POWER_REQUIRED_CALLBACK;
typedef VOID NTAPI PO_FX_DEVICE_POWER_NOT_REQUIRED_CALLBACK(PVOID Context);
typedef PO_FX_DEVICE_POWER_NOT_REQUIRED_CALLBACK* PPO_FX_DEVICE_POWER_NOT_REQUIRED_CALLBACK;
typedef VOID NTAPI PO_FX_DIRECTED_POWER_UP_CALLBACK(PVOID Context, ULONG Flags);
typedef PO_FX_DIRECTED_POWER_UP_CALLBACK* PPO_FX_DIRECTED_POWER_UP_CALLBACK;
typedef VOID NTAPI PO_FX_DIRECTED_POWER_DOWN_CALLBACK(PVOID Context, ULONG Flags);
typedef PO_FX_DIRECTED_POWER_DOWN_CALLBACK* PPO_FX_DIRECTED_POWER_DOWN_CALLBACK;

// Registration records. Components[] holds ComponentCount entries. 64-bit members are
// 8-byte aligned as in the Windows layouts (also in the 32-bit host build).
typedef struct _PO_FX_DEVICE_V1 {
    ULONG Version; // PO_FX_VERSION_V1
    ULONG ComponentCount;
    PPO_FX_COMPONENT_ACTIVE_CONDITION_CALLBACK ComponentActiveConditionCallback;
    PPO_FX_COMPONENT_IDLE_CONDITION_CALLBACK ComponentIdleConditionCallback;
    PPO_FX_COMPONENT_IDLE_STATE_CALLBACK ComponentIdleStateCallback;
    PPO_FX_DEVICE_POWER_REQUIRED_CALLBACK DevicePowerRequiredCallback;
    PPO_FX_DEVICE_POWER_NOT_REQUIRED_CALLBACK DevicePowerNotRequiredCallback;
    PPO_FX_POWER_CONTROL_CALLBACK PowerControlCallback;
    PVOID DeviceContext;
    PO_FX_COMPONENT_V1 Components[1];
} PO_FX_DEVICE_V1, *PPO_FX_DEVICE_V1;

typedef struct _PO_FX_DEVICE_V2 {
    ULONG Version; // PO_FX_VERSION_V2
    alignas(8) ULONGLONG Flags;
    PPO_FX_COMPONENT_ACTIVE_CONDITION_CALLBACK ComponentActiveConditionCallback;
    PPO_FX_COMPONENT_IDLE_CONDITION_CALLBACK ComponentIdleConditionCallback;
    PPO_FX_COMPONENT_IDLE_STATE_CALLBACK ComponentIdleStateCallback;
    PPO_FX_DEVICE_POWER_REQUIRED_CALLBACK DevicePowerRequiredCallback;
    PPO_FX_DEVICE_POWER_NOT_REQUIRED_CALLBACK DevicePowerNotRequiredCallback;
    PPO_FX_POWER_CONTROL_CALLBACK PowerControlCallback;
    PVOID DeviceContext;
    ULONG ComponentCount;
    PO_FX_COMPONENT_V2 Components[1];
} PO_FX_DEVICE_V2, *PPO_FX_DEVICE_V2;

typedef struct _PO_FX_DEVICE_V3 {
    ULONG Version; // PO_FX_VERSION_V3
    alignas(8) ULONGLONG Flags;
    PPO_FX_COMPONENT_ACTIVE_CONDITION_CALLBACK ComponentActiveConditionCallback;
    PPO_FX_COMPONENT_IDLE_CONDITION_CALLBACK ComponentIdleConditionCallback;
    PPO_FX_COMPONENT_IDLE_STATE_CALLBACK ComponentIdleStateCallback;
    PPO_FX_DEVICE_POWER_REQUIRED_CALLBACK DevicePowerRequiredCallback;
    PPO_FX_DEVICE_POWER_NOT_REQUIRED_CALLBACK DevicePowerNotRequiredCallback;
    PPO_FX_POWER_CONTROL_CALLBACK PowerControlCallback;
    PPO_FX_DIRECTED_POWER_UP_CALLBACK DirectedPowerUpCallback;
    PPO_FX_DIRECTED_POWER_DOWN_CALLBACK DirectedPowerDownCallback;
    ULONG DirectedFxTimeoutInSeconds;
    PVOID DeviceContext;
    ULONG ComponentCount;
    PO_FX_COMPONENT_V2 Components[1];
} PO_FX_DEVICE_V3, *PPO_FX_DEVICE_V3;

// PoFxRegisterDevice takes the record of the version it carries in Version through this
// type (a V3 record is passed cast to it).
typedef PO_FX_DEVICE_V2 PO_FX_DEVICE, *PPO_FX_DEVICE;

// The power-framework routines, as pointers returned by MmGetSystemRoutineAddress.
typedef NTSTATUS(NTAPI* nt_pofx_register_device_fn)(PDEVICE_OBJECT Pdo, PPO_FX_DEVICE Device, POHANDLE* Handle);
typedef VOID(NTAPI* nt_pofx_start_device_power_management_fn)(POHANDLE Handle);
typedef VOID(NTAPI* nt_pofx_unregister_device_fn)(POHANDLE Handle);
typedef VOID(NTAPI* nt_pofx_activate_component_fn)(POHANDLE Handle, ULONG Component, ULONG Flags);
typedef VOID(NTAPI* nt_pofx_idle_component_fn)(POHANDLE Handle, ULONG Component, ULONG Flags);
typedef VOID(NTAPI* nt_pofx_set_component_wake_fn)(POHANDLE Handle, ULONG Component, BOOLEAN WakeHint);
typedef VOID(NTAPI* nt_pofx_complete_idle_state_fn)(POHANDLE Handle, ULONG Component);
typedef VOID(NTAPI* nt_pofx_complete_idle_condition_fn)(POHANDLE Handle, ULONG Component);
typedef VOID(NTAPI* nt_pofx_report_device_powered_on_fn)(POHANDLE Handle);
typedef VOID(NTAPI* nt_pofx_complete_device_power_not_required_fn)(POHANDLE Handle);
typedef VOID(NTAPI* nt_pofx_complete_directed_power_down_fn)(POHANDLE Handle);

static_assert(sizeof(PO_FX_COMPONENT_IDLE_STATE) == 24, "PO_FX_COMPONENT_IDLE_STATE layout");
static_assert(offsetof(PO_FX_COMPONENT_V2, Flags) == 16 && offsetof(PO_FX_COMPONENT_V2, IdleStates) == 32,
              "PO_FX_COMPONENT_V2 layout");
static_assert(sizeof(PO_FX_COMPONENT_V2) == 32 + 3 * sizeof(void*) + (sizeof(void*) == 8 ? 0 : 4),
              "PO_FX_COMPONENT_V2 size");
static_assert(offsetof(PO_FX_DEVICE_V2, Flags) == 8 && offsetof(PO_FX_DEVICE_V2, ComponentActiveConditionCallback) == 16,
              "PO_FX_DEVICE_V2 layout");
static_assert(offsetof(PO_FX_DEVICE_V2, ComponentCount) == 16 + 7 * sizeof(void*), "PO_FX_DEVICE_V2 layout");
static_assert(offsetof(PO_FX_DEVICE_V3, DirectedFxTimeoutInSeconds) == 16 + 8 * sizeof(void*),
              "PO_FX_DEVICE_V3 layout");
static_assert(offsetof(PO_FX_DEVICE_V3, DeviceContext) == 16 + 8 * sizeof(void*) + sizeof(void*),
              "PO_FX_DEVICE_V3 layout");
