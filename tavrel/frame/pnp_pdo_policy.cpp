// The child disk's removal policy: the disk class driver reads it from the child's device
// key ("Classpnp", "UserRemovalPolicy"). The child's start writes the policy when the key
// has none, and leaves one that the user or an earlier start set.
#include "../config/registry.h"
#include "pnp_pdo.h"
#include "trace.h"

NTSTATUS tav_modify_disk_policy(PDEVICE_OBJECT child, ULONG policy)
{
    HANDLE device_key = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(child, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &device_key);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_PNP, "IoOpenDeviceRegistryKey failed status:0x%x \n", static_cast<unsigned>(status));
        return status;
    }
    UNICODE_STRING subkey;
    RtlInitUnicodeString(&subkey, NT_TEXT("Classpnp"));
    HANDLE classpnp = NULL;
    status = tav_reg_open_key(device_key, &subkey, KEY_ALL_ACCESS, TRUE, &classpnp);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_PNP, "ZwCreateKey for subkey failed status:0x%x \n", static_cast<unsigned>(status));
        ZwClose(device_key);
        return status;
    }
    const WCHAR value_name[] = NT_TEXT("UserRemovalPolicy");
    ULONG current = 0;
    status = tav_reg_query_dword(classpnp, value_name, &current);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, value_name);
        status = ZwSetValueKey(classpnp, &name, 0, REG_DWORD, &policy, sizeof(policy));
        if (NT_SUCCESS(status)) {
            TAV_TRACE(TAV_DBG_PNP, "Update policy to %i successfully \n", static_cast<int>(policy));
        } else {
            TAV_TRACE(TAV_DBG_PNP, "ZwSetValueKey failed status:0x%x \n", static_cast<unsigned>(status));
        }
    } else {
        TAV_TRACE(TAV_DBG_PNP, "Original policy found , so do not update \n");
        status = STATUS_SUCCESS;
    }
    ZwClose(classpnp);
    ZwClose(device_key);
    return status;
}
