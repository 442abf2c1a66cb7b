// Names of registry keys: the full kernel name of an open key, and a device's instance
// key found through it.
#include "registry.h"

#include "frame/driver_globals.h"
#include "frame/trace.h"

namespace {

// The full key name ("HTPR" as it stands in memory).
constexpr ULONG fullpath_tag = NT_TAG("HTPR");

// Room past the reported length, zeroed: the name is always followed by a NUL.
constexpr ULONG fullpath_slack = 4;

} // namespace

BOOLEAN tav_get_reg_fullpath(HANDLE key, POBJECT_NAME_INFORMATION* name)
{
    *name = NULL;
    PVOID object = NULL;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(key, 0, NULL, KernelMode, &object, NULL))) {
        return FALSE;
    }
    BOOLEAN ok = FALSE;
    ULONG needed = 0;
    NTSTATUS status = ObQueryNameString(object, NULL, 0, &needed);
    if ((status == STATUS_BUFFER_OVERFLOW || status == STATUS_INFO_LENGTH_MISMATCH ||
         status == STATUS_BUFFER_TOO_SMALL) &&
        needed <= ~ULONG(0) - fullpath_slack) {
        const ULONG size = needed + fullpath_slack;
        auto* info = static_cast<POBJECT_NAME_INFORMATION>(ExAllocatePoolWithTag(tav_pool_type, size, fullpath_tag));
        if (info == NULL) {
            TAV_TRACE(TAV_DBG_ERROR, "Allocte buff(%u) to store reg path fail\n", size);
        } else {
            RtlZeroMemory(info, size);
            status = ObQueryNameString(object, info, needed, &needed);
            if (NT_SUCCESS(status)) {
                *name = info;
                ok = TRUE;
            } else {
                ExFreePoolWithTag(info, fullpath_tag);
                TAV_TRACE(TAV_DBG_ERROR, "The second ObQueryNameString return 0x%x,ResultLength is %u\n",
                          static_cast<unsigned>(status), needed);
            }
        }
    }
    ObDereferenceObject(object);
    return ok;
}

void tav_free_reg_fullpath(POBJECT_NAME_INFORMATION name)
{
    if (name != NULL) {
        ExFreePoolWithTag(name, fullpath_tag);
    }
}

HANDLE tav_get_dev_key_handle(PDEVICE_OBJECT device)
{
    HANDLE parameters = NULL;
    const NTSTATUS status = IoOpenDeviceRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &parameters);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_ERROR, "-><- tav_get_dev_key_handle, open reg key fail 0x%x \n", static_cast<unsigned>(status));
        return NULL;
    }
    POBJECT_NAME_INFORMATION name = NULL;
    const BOOLEAN named = tav_get_reg_fullpath(parameters, &name);
    ZwClose(parameters);
    if (!named) {
        TAV_TRACE(TAV_DBG_ERROR, "-><- tav_get_dev_key_handle, can't get key path for handle \n");
        return NULL;
    }
    // The device-parameters key lies directly below the instance key: cut its last part.
    UNICODE_STRING instance = name->Name;
    USHORT chars = instance.Length / sizeof(WCHAR);
    while (chars > 0 && instance.Buffer[chars - 1] != NT_TEXT('\\')) {
        --chars;
    }
    instance.Length = chars > 0 ? static_cast<USHORT>((chars - 1) * sizeof(WCHAR)) : 0;
    HANDLE key = NULL;
    if (instance.Length == 0 || !NT_SUCCESS(tav_reg_open_key(NULL, &instance, KEY_ALL_ACCESS, FALSE, &key))) {
        key = NULL;
    }
    tav_free_reg_fullpath(name);
    return key;
}
