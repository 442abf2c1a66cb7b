// ObQueryNameString: the names of the objects drivers ask about, device objects
// and registry keys (a configuration routine builds a key's path from a handle).
#include <cstring>

#include "core.h"
#include "io_device.h"
#include "irql.h"
#include "registry_keys.h"

using namespace ntsim;

extern "C" {

NTSTATUS NTAPI ObQueryNameString(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo, ULONG Length,
                                 PULONG ReturnLength)
{
    const Call c = enter("ObQueryNameString");
    if (!check_irql_at_most(c, PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    if (!c.k.objects.contains(Object)) {
        c.fail(hex(Object) + " is not a kernel object");
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name;
    {
        std::lock_guard<std::mutex> lock(io::table_lock());
        if (const io::DeviceRecord* device = io::record_of(static_cast<PDEVICE_OBJECT>(Object)))
            name = device->given_name;
        else
            registry::key_object_path(Object, &name);
    }
    // The record, then the characters and their NUL; an unnamed object has no characters.
    const size_t bytes = name.size() * sizeof(WCHAR);
    const size_t full = sizeof(OBJECT_NAME_INFORMATION) + (name.empty() ? 0 : bytes + sizeof(WCHAR));
    if (bytes + sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES)
        return STATUS_NAME_TOO_LONG;
    if (ReturnLength)
        *ReturnLength = static_cast<ULONG>(full);
    if (Length < full)
        return STATUS_INFO_LENGTH_MISMATCH;
    ObjectNameInfo->Name.Length = static_cast<USHORT>(bytes);
    ObjectNameInfo->Name.MaximumLength = static_cast<USHORT>(name.empty() ? 0 : bytes + sizeof(WCHAR));
    ObjectNameInfo->Name.Buffer = nullptr;
    if (!name.empty()) {
        auto text = reinterpret_cast<PWCHAR>(ObjectNameInfo + 1);
        std::memcpy(text, name.data(), bytes);
        text[name.size()] = 0;
        ObjectNameInfo->Name.Buffer = text;
    }
    return STATUS_SUCCESS;
}

} // extern "C"
