// Whether the system runs a Device Guard scenario: any subkey of the Scenarios key whose
// "Enabled" value is 1. Every failure counts as "no scenario".
#include "load_parameters.h"

#include "frame/trace.h"
#include "registry.h"

namespace {

constexpr ULONG device_guard_tag = NT_TAG("DG\0\0");

// The registry's limit for the name of a key, in characters.
constexpr ULONG key_name_max = 255;
constexpr ULONG basic_info_size = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) + key_name_max * sizeof(WCHAR);

// "Enabled" of the subkey `index` of `scenarios`; FALSE when the subkey cannot be listed.
BOOLEAN read_scenario(HANDLE scenarios, ULONG index, PKEY_BASIC_INFORMATION info, PULONG enabled)
{
    ULONG needed = 0;
    if (!NT_SUCCESS(ZwEnumerateKey(scenarios, index, KeyBasicInformation, info, basic_info_size, &needed)) ||
        info->NameLength > key_name_max * sizeof(WCHAR)) {
        return FALSE;
    }
    UNICODE_STRING name = {static_cast<USHORT>(info->NameLength), static_cast<USHORT>(info->NameLength), info->Name};
    TAV_TRACE(TAV_DBG_REG, "Get SubKey %wZ\n", &name);
    // The subkey is opened by its name below the open Scenarios key, so no path is built.
    HANDLE subkey;
    *enabled = 0;
    if (NT_SUCCESS(tav_reg_open_key(scenarios, &name, KEY_READ, FALSE, &subkey))) {
        tav_reg_query_dword(subkey, NT_TEXT("Enabled"), enabled);
        ZwClose(subkey);
    }
    TAV_TRACE(TAV_DBG_INFO, "Device Guard Enabled= %#x \n", *enabled);
    return TRUE;
}

} // namespace

BOOLEAN tav_check_device_guard_enable()
{
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, NT_TEXT("\\REGISTRY\\Machine\\System\\CurrentControlSet\\Control\\DeviceGuard\\Scenarios"));
    HANDLE scenarios;
    NTSTATUS status = tav_reg_open_key(NULL, &path, KEY_ALL_ACCESS, FALSE, &scenarios);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_INFO, "Open register key %wZ failed, 0x%x\n", &path, status);
        return FALSE;
    }
    BOOLEAN enabled_found = FALSE;
    // The fixed part of the full information holds the number of subkeys; the class
    // text that may follow it is not needed.
    KEY_FULL_INFORMATION full;
    ULONG needed = 0;
    status = ZwQueryKey(scenarios, KeyFullInformation, &full, sizeof(full), &needed);
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
        TAV_TRACE(TAV_DBG_INFO, "Query of the scenarios key failed, 0x%x\n", status);
    } else if (full.SubKeys == 0) {
        TAV_TRACE(TAV_DBG_INFO, "There is not any sub key\n");
    } else {
        auto* info =
            static_cast<PKEY_BASIC_INFORMATION>(ExAllocatePoolWithTag(PagedPool, basic_info_size, device_guard_tag));
        if (info == NULL) {
            TAV_TRACE(TAV_DBG_ERROR, "Allocate pbi failed\n");
        } else {
            for (ULONG index = 0; index < full.SubKeys && !enabled_found; ++index) {
                ULONG enabled = 0;
                if (!read_scenario(scenarios, index, info, &enabled)) {
                    break;
                }
                enabled_found = enabled == 1 ? TRUE : FALSE;
            }
            ExFreePoolWithTag(info, device_guard_tag);
        }
    }
    ZwClose(scenarios);
    TAV_TRACE(TAV_DBG_INFO, "tav_check_device_guard_enable return %d \n", enabled_found);
    return enabled_found;
}
