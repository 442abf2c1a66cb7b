// Registry keys: paths as counted strings, opening and creating keys (with their missing
// parents), deleting keys.
#include "registry.h"

#include "frame/trace.h"

// Wraps the caller's text without copying it, so the counted string is valid only as long as
// key_path is. An empty path fails the backslash test and gives FALSE, with *path left unwritten.
BOOLEAN tav_reg_path_string(PCWSTR key_path, PUNICODE_STRING path)
{
    if (key_path == NULL || key_path[0] != NT_TEXT('\\')) {
        return FALSE; // only absolute paths
    }
    ULONG length = 0;
    while (key_path[length] != 0) {
        // The count is raised before the test, so 255 characters pass and the 256th is refused.
        // The limit also keeps the byte lengths below within a USHORT: 255 characters are 510
        // bytes, 512 with the terminator.
        if (++length >= TAV_REG_PATH_MAX) {
            TAV_TRACE(TAV_DBG_ERROR, "registry path longer than %u characters refused\n", TAV_REG_PATH_MAX - 1);
            return FALSE;
        }
    }
    path->Buffer = const_cast<PWSTR>(key_path);
    path->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    path->MaximumLength = static_cast<USHORT>(path->Length + sizeof(WCHAR));
    return TRUE;
}

NTSTATUS tav_reg_open_key(HANDLE root, PCUNICODE_STRING name, ACCESS_MASK access, BOOLEAN create, PHANDLE key)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(name),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, NULL);
    if (!create) {
        return ZwOpenKey(key, access, &attributes);
    }
    ULONG disposition = 0;
    // The disposition is not passed on, so a caller cannot tell a new key from one that already
    // existed.
    return ZwCreateKey(key, access, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, &disposition);
}

BOOLEAN tav_create_all_parent_keys(PCWSTR key_path)
{
    UNICODE_STRING path;
    if (!tav_reg_path_string(key_path, &path)) {
        return FALSE;
    }
    // Each prefix that ends before a backslash (and the whole path) names one key, from
    // the hive ("\REGISTRY\Machine") down; the prefixes are counted strings over the
    // caller's text. The root "\REGISTRY" always exists and is not opened.
    const USHORT chars = path.Length / sizeof(WCHAR);
    bool root = true;
    // Starting at 1 steps over the leading backslash. For "\REGISTRY\Machine\A" the stops are 9
    // (the root, skipped), 17 ("\REGISTRY\Machine") and 19 (the whole path).
    for (USHORT end = 1; end <= chars; ++end) {
        if (end < chars && key_path[end] != NT_TEXT('\\')) {
            continue;
        }
        if (root) {
            root = false;
            continue;
        }
        // MaximumLength equals Length because a shorter prefix is followed by a backslash, not by
        // a terminator.
        UNICODE_STRING prefix = {static_cast<USHORT>(end * sizeof(WCHAR)), static_cast<USHORT>(end * sizeof(WCHAR)),
                                 const_cast<PWSTR>(key_path)};
        HANDLE key;
        if (!NT_SUCCESS(tav_reg_open_key(NULL, &prefix, KEY_ALL_ACCESS, TRUE, &key))) {
            return FALSE;
        }
        ZwClose(key);
    }
    return TRUE;
}

BOOLEAN tav_create_reg_key(PHANDLE key, PCWSTR key_path)
{
    UNICODE_STRING path;
    if (!tav_reg_path_string(key_path, &path)) {
        return FALSE;
    }
    // The direct attempt comes first, so the walk over the parents is paid for only when it fails.
    if (NT_SUCCESS(tav_reg_open_key(NULL, &path, KEY_ALL_ACCESS, TRUE, key))) {
        return TRUE;
    }
    if (!tav_create_all_parent_keys(key_path)) {
        return FALSE;
    }
    // The walk has already created the last key too; this call opens it again to get the handle
    // the caller receives.
    return NT_SUCCESS(tav_reg_open_key(NULL, &path, KEY_ALL_ACCESS, TRUE, key)) ? TRUE : FALSE;
}

BOOLEAN tav_delete_key(PCWSTR key_path)
{
    UNICODE_STRING path;
    HANDLE key;
    // Opened with create FALSE, so deleting a missing key fails instead of first creating it.
    if (!tav_reg_path_string(key_path, &path) || !NT_SUCCESS(tav_reg_open_key(NULL, &path, KEY_ALL_ACCESS, FALSE, &key))) {
        return FALSE;
    }
    const NTSTATUS status = ZwDeleteKey(key);
    ZwClose(key);
    return NT_SUCCESS(status) ? TRUE : FALSE;
}
