/*
 * Turns settings words into device flags: a mask and value pair rewrites chosen bit-fields of a
 * DEVICE_CAPABILITIES, and a control word rewrites the removable-media characteristic of a device
 * object. In both, one bit says whether the setting decides and another says what the result is.
 * Both functions write straight into the structure they are given and hold no state, so a second
 * call with the same words changes nothing more.
 */
#include "pnp_capabilities.h"

namespace {

// The capability bits of the mask and value settings.
enum capability_bit : ULONG {
    CAP_LOCK_SUPPORTED = 0x1,
    CAP_EJECT_SUPPORTED = 0x2,
    CAP_REMOVABLE = 0x4,
    CAP_DOCK_DEVICE = 0x8,
    CAP_UNIQUE_ID = 0x10,
    CAP_SILENT_INSTALL = 0x20,
    CAP_RAW_DEVICE_OK = 0x40,
    CAP_SURPRISE_REMOVAL_OK = 0x80,
    CAP_HARDWARE_DISABLED = 0x100,
    CAP_NON_DYNAMIC = 0x200,
    CAP_WARM_EJECT_SUPPORTED = 0x400,
    CAP_DEVICE_D1 = 0x10000,
    CAP_DEVICE_D2 = 0x20000,
    CAP_WAKE_FROM_D0 = 0x100000,
    CAP_WAKE_FROM_D1 = 0x200000,
    CAP_WAKE_FROM_D2 = 0x400000,
    CAP_WAKE_FROM_D3 = 0x800000,
};

// The targets are bit-fields, which neither a pointer nor a non-const reference can bind to, so
// each caller passes a lambda that does the store.
template <typename Set>
void apply(ULONG mask, ULONG value, ULONG bit, Set set)
{
    if (mask & bit)
        set((value & bit) ? 1 : 0);
}

} // namespace

// With mask 0x84 and value 0x80, SurpriseRemovalOK becomes 1, Removable becomes 0 and the rest
// stay.
void ApplyCapabilityMask(PDEVICE_CAPABILITIES c, ULONG mask, ULONG value)
{
    apply(mask, value, CAP_LOCK_SUPPORTED, [c](ULONG v) { c->LockSupported = v; });
    apply(mask, value, CAP_EJECT_SUPPORTED, [c](ULONG v) { c->EjectSupported = v; });
    apply(mask, value, CAP_REMOVABLE, [c](ULONG v) { c->Removable = v; });
    apply(mask, value, CAP_DOCK_DEVICE, [c](ULONG v) { c->DockDevice = v; });
    apply(mask, value, CAP_UNIQUE_ID, [c](ULONG v) { c->UniqueID = v; });
    apply(mask, value, CAP_SILENT_INSTALL, [c](ULONG v) { c->SilentInstall = v; });
    apply(mask, value, CAP_RAW_DEVICE_OK, [c](ULONG v) { c->RawDeviceOK = v; });
    apply(mask, value, CAP_SURPRISE_REMOVAL_OK, [c](ULONG v) { c->SurpriseRemovalOK = v; });
    apply(mask, value, CAP_HARDWARE_DISABLED, [c](ULONG v) { c->HardwareDisabled = v; });
    apply(mask, value, CAP_NON_DYNAMIC, [c](ULONG v) { c->NonDynamic = v; });
    apply(mask, value, CAP_WARM_EJECT_SUPPORTED, [c](ULONG v) { c->WarmEjectSupported = v; });
    apply(mask, value, CAP_DEVICE_D1, [c](ULONG v) { c->DeviceD1 = v; });
    apply(mask, value, CAP_DEVICE_D2, [c](ULONG v) { c->DeviceD2 = v; });
    apply(mask, value, CAP_WAKE_FROM_D0, [c](ULONG v) { c->WakeFromD0 = v; });
    apply(mask, value, CAP_WAKE_FROM_D1, [c](ULONG v) { c->WakeFromD1 = v; });
    apply(mask, value, CAP_WAKE_FROM_D2, [c](ULONG v) { c->WakeFromD2 = v; });
    apply(mask, value, CAP_WAKE_FROM_D3, [c](ULONG v) { c->WakeFromD3 = v; });
}

void apply_removable_media_control(PDEVICE_OBJECT device, ULONG control)
{
    constexpr ULONG SETTING_DECIDES = 0x1;
    constexpr ULONG SETTING_REMOVABLE = 0x2;
    // A control of 0x2 leaves the device alone, 0x1 clears the characteristic and 0x3 sets it.
    if (!(control & SETTING_DECIDES))
        return;
    device->Characteristics &= ~FILE_REMOVABLE_MEDIA;
    if (control & SETTING_REMOVABLE)
        device->Characteristics |= FILE_REMOVABLE_MEDIA;
}
