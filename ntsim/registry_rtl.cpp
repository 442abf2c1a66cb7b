// Rtl registry helpers: RtlQueryRegistryValues(Ex) with its query table,
// RtlWriteRegistryValue, RtlDeleteRegistryValue, RtlCheckRegistryKey and
// RtlCreateRegistryKey. They work on the same tree as the Zw routines.
#include <cstring>

#include "core.h"
#include "io_state.h"
#include "registry_keys.h"

namespace ntsim::registry {

namespace {

// The low 16 bits select the root. RTL_REGISTRY_HANDLE and RTL_REGISTRY_OPTIONAL are flags above
// them, so an optional lookup still matches its case in relative_root.
constexpr ULONG kRelativeMask = 0x0000FFFF;

// The non-empty prefixes end in a backslash so that a relative path can be appended as it is. An
// absolute path gets the empty prefix and has to name `\Registry` itself. An unknown selector
// gives null, which callers must keep apart from the empty prefix.
const char16_t* relative_root(ULONG relative_to)
{
    switch (relative_to & kRelativeMask) {
    case RTL_REGISTRY_ABSOLUTE: return u"";
    case RTL_REGISTRY_SERVICES: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    case RTL_REGISTRY_CONTROL: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\";
    case RTL_REGISTRY_WINDOWS_NT: return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\";
    case RTL_REGISTRY_DEVICEMAP: return u"\\Registry\\Machine\\Hardware\\DeviceMap\\";
    case RTL_REGISTRY_USER: return u"\\Registry\\User\\.Default\\";
    default: return nullptr;
    }
}

// NULL becomes the empty name, the one the store uses for a key's default value. A NULL ValueName
// in the write and delete routines therefore reaches that value.
std::u16string wide(PCWSTR s)
{
    return s ? std::u16string(s) : std::u16string();
}

// The key a RelativeTo/Path pair names, opened or created. Called with the table lock held.
NTSTATUS resolve(ULONG relative_to, PCWSTR path, bool create, std::shared_ptr<Key>* key)
{
    Store& store = io::state().registry;
    if (relative_to & RTL_REGISTRY_HANDLE) {
        // The handle is looked up outside the table lock by the callers below.
        return STATUS_INVALID_PARAMETER;
    }
    const char16_t* root = relative_root(relative_to);
    if (!root)
        return STATUS_INVALID_PARAMETER;
    // RTL_REGISTRY_SERVICES with `Foo\Parameters` gives
    // `\Registry\Machine\System\CurrentControlSet\Services\Foo\Parameters`. A relative path with a
    // leading backslash would double the separator, and split_path refuses the empty component.
    std::u16string full = root + wide(path);
    if (create) {
        bool created;
        // Missing parents are created too, because all_levels is true. Whether the key is new is
        // dropped, so an existing key is a plain success.
        return store.create(nullptr, full, true, key, &created);
    }
    *key = store.open(nullptr, full);
    return *key ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Finds the key for every routine below. `needed` is checked only for handles; a path is resolved
// without an access check. The table lock is released on return, so callers take it again before
// touching values, and their shared_ptr keeps the key object alive in between.
NTSTATUS key_for(ULONG relative_to, PCWSTR path, bool create, std::shared_ptr<Key>* key, ACCESS_MASK needed)
{
    // With RTL_REGISTRY_HANDLE the path argument is really the handle, so it must be cast back and
    // never read as a string. `create` has no effect here.
    if (relative_to & RTL_REGISTRY_HANDLE)
        return key_of(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)), needed, key);
    std::lock_guard<std::mutex> lock(io::table_lock());
    return resolve(relative_to, path, create, key);
}

// Bytes of a default value given with DefaultLength 0: the string with its NUL(s).
ULONG default_length(ULONG type, PVOID data)
{
    auto s = static_cast<const char16_t*>(data);
    // The string must be NUL-terminated, as the length is found by scanning: "ab" gives (2 + 1) *
    // 2 = 6 bytes.
    if (type == REG_SZ || type == REG_EXPAND_SZ)
        return static_cast<ULONG>((std::char_traits<char16_t>::length(s) + 1) * sizeof(WCHAR));
    if (type == REG_MULTI_SZ) {
        size_t n = 0;
        // Stops at the first pair of NULs, the end of the last string plus the closing NUL. For a,
        // NUL, b, NUL, NUL it stops at n = 3, giving (3 + 2) * 2 = 10 bytes.
        while (s[n] || s[n + 1])
            ++n;
        return static_cast<ULONG>((n + 2) * sizeof(WCHAR));
    }
    return 0;
}

// Stores a value into a direct entry's EntryContext (the documented layouts).
NTSTATUS store_direct(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const UCHAR* data, ULONG length)
{
    bool string = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
    // With RTL_QUERY_REGISTRY_NOSTRING a string is stored by the raw-data rules further down, and
    // EntryContext is then not read as a UNICODE_STRING.
    if (string && !(entry.Flags & RTL_QUERY_REGISTRY_NOSTRING)) {
        // A counted string: filled in place, or allocated from paged pool when it has no buffer.
        auto us = static_cast<PUNICODE_STRING>(entry.EntryContext);
        ULONG chars = length / sizeof(WCHAR);
        auto text = reinterpret_cast<const char16_t*>(data);
        // Length must not count terminators, and stored data may carry several or none. "ab" with
        // its NUL is 6 bytes, 3 characters, trimmed to 2. A REG_MULTI_SZ is left out because its
        // inner NULs separate the strings.
        while (chars && text[chars - 1] == 0 && type != REG_MULTI_SZ)
            --chars;
        if (type == REG_MULTI_SZ && chars)
            --chars; // the list's closing NUL
        ULONG bytes = chars * sizeof(WCHAR);
        // Keeps the byte count plus terminator within a USHORT, so the casts to Length and
        // MaximumLength below can't wrap.
        if (bytes + sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES)
            return STATUS_BUFFER_TOO_SMALL;
        // A null Buffer asks for an allocation, so the caller must initialise the UNICODE_STRING
        // before the query. The pool block is handed over through Buffer, and nothing here frees
        // it.
        if (!us->Buffer) {
            us->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), NT_TAG("Rtl ")));
            if (!us->Buffer)
                return STATUS_INSUFFICIENT_RESOURCES;
            us->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
        } else if (us->MaximumLength < bytes + sizeof(WCHAR)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(us->Buffer, text, bytes);
        // Puts back the one NUL removed above; it is outside Length, but the size checks reserved
        // room for it.
        us->Buffer[chars] = 0;
        us->Length = static_cast<USHORT>(bytes);
        return STATUS_SUCCESS;
    }
    // Small data is stored without any header, before the size field is looked at. Only `length`
    // bytes are written, so a 1-byte value leaves the other three bytes of a ULONG destination as
    // they were.
    if (length <= sizeof(ULONG)) {
        std::memcpy(entry.EntryContext, data, length);
        return STATUS_SUCCESS;
    }
    // Longer data: the destination starts with a LONG giving its size. Negative: the
    // data alone is stored; positive: length, type, then the data.
    LONG size;
    // The size field shares its memory with the output, so it has to be copied out before anything
    // is written.
    std::memcpy(&size, entry.EntryContext, sizeof size);
    auto out = static_cast<UCHAR*>(entry.EntryContext);
    if (size < 0) {
        // Widening before the negation keeps the most negative LONG from overflowing. A size of
        // -16 accepts up to 16 bytes of data.
        if (static_cast<ULONG>(-static_cast<LONGLONG>(size)) < length)
            return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(out, data, length);
        return STATUS_SUCCESS;
    }
    // The two ULONG header fields count against the size: 12 bytes of data need at least 20. A
    // size of zero always fails here.
    if (static_cast<ULONGLONG>(size) < static_cast<ULONGLONG>(length) + 2 * sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, &length, sizeof(ULONG));
    std::memcpy(out + sizeof(ULONG), &type, sizeof(ULONG));
    std::memcpy(out + 2 * sizeof(ULONG), data, length);
    return STATUS_SUCCESS;
}

// Hands one value to its entry, stored directly or passed to the routine. QueryRoutine is called
// without a null check because query_values lets an entry without a routine through only for
// DIRECT or SUBKEY, and neither reaches those calls. The routine's failure status goes back up and
// ends the query.
NTSTATUS deliver(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, ULONG type, const UCHAR* data,
                 ULONG length, PVOID context)
{
    if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
        // The expected type is packed into the high bits of DefaultType, beside the default's own
        // type. A DefaultType of 0x04000000 expects type 4, REG_DWORD, and has REG_NONE as its
        // default.
        ULONG expected = (entry.DefaultType & RTL_QUERY_REGISTRY_TYPECHECK_MASK) >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
        if (type != expected)
            return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT)
        return store_direct(entry, type, data, length);
    std::u16string value_name = name; // the routine gets a NUL-terminated copy it may not keep
    if (type == REG_MULTI_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
        // One call per string of the list.
        auto text = reinterpret_cast<const char16_t*>(data);
        size_t chars = length / sizeof(WCHAR);
        // An empty string ends the list, and the bounds checks cover data that lacks its closing
        // NULs. For "ab" and "c" the routine gets REG_SZ twice, with lengths 6 and 4; for an empty
        // list it is not called.
        for (size_t i = 0; i < chars && text[i];) {
            size_t n = 0;
            while (i + n < chars && text[i + n])
                ++n;
            std::u16string item(text + i, n);
            NTSTATUS status = entry.QueryRoutine(value_name.data(), REG_SZ, item.data(),
                                                 static_cast<ULONG>((n + 1) * sizeof(WCHAR)), context,
                                                 entry.EntryContext);
            if (!NT_SUCCESS(status))
                return status;
            i += n + 1;
        }
        return STATUS_SUCCESS;
    }
    // The routine takes a non-const pointer, so it gets a private copy and can't change the stored
    // value. Empty data is passed as a null pointer.
    std::vector<UCHAR> copy(data, data + length);
    return entry.QueryRoutine(value_name.data(), type, copy.empty() ? nullptr : copy.data(), length, context,
                              entry.EntryContext);
}

// Walks the table in order, with `current` as the key being read; SUBKEY and TOPKEY entries move
// it for the entries that follow. The first failure ends the walk, and results already delivered
// stay delivered.
NTSTATUS query_values(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table, PVOID context, bool strict)
{
    std::shared_ptr<Key> top;
    NTSTATUS status = key_for(relative_to, path, false, &top, KEY_QUERY_VALUE);
    // For an optional key that is missing, success is returned before the table is read: no
    // routine runs and no default is stored. Other failures are still reported.
    if (!NT_SUCCESS(status))
        return (status == STATUS_OBJECT_NAME_NOT_FOUND && (relative_to & RTL_REGISTRY_OPTIONAL)) ? STATUS_SUCCESS
                                                                                                 : status;
    std::shared_ptr<Key> current = top;
    for (PRTL_QUERY_REGISTRY_TABLE e = table;
         e->QueryRoutine || (e->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT)); ++e) {
        if ((e->Flags & RTL_QUERY_REGISTRY_DIRECT) && (!e->Name || !e->EntryContext))
            return STATUS_INVALID_PARAMETER;
        // The Ex variant insists that a direct entry states its expected type, since the
        // destination's layout depends on the type found.
        if (strict && (e->Flags & RTL_QUERY_REGISTRY_DIRECT) && !(e->Flags & RTL_QUERY_REGISTRY_TYPECHECK))
            return STATUS_INVALID_PARAMETER;
        if (e->Flags & RTL_QUERY_REGISTRY_TOPKEY)
            current = top;
        if (e->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            std::lock_guard<std::mutex> lock(io::table_lock());
            // Subkeys open relative to `top`, not to the previous subkey. When an optional one is
            // missing, `current` becomes null, and later named entries fall back to their defaults
            // until another SUBKEY or TOPKEY entry.
            current = io::state().registry.open(top, wide(e->Name));
            if (!current && (e->Flags & RTL_QUERY_REGISTRY_REQUIRED))
                return STATUS_OBJECT_NAME_NOT_FOUND;
            continue;
        }
        if (e->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
            status = e->QueryRoutine(e->Name, REG_NONE, nullptr, 0, context, e->EntryContext);
            if (!NT_SUCCESS(status))
                return status;
            continue;
        }
        // Snapshot what the entry reads, so no lock is held while the driver's routine runs.
        std::vector<Value> found;
        {
            // The lock is a plain std::mutex, so a routine that called back into, say,
            // RtlWriteRegistryValue while it was held would deadlock.
            std::lock_guard<std::mutex> lock(io::table_lock());
            if (current && !e->Name)
                found = current->values;
            else if (current)
                if (Value* v = current->find_value(wide(e->Name)))
                    found.push_back(*v);
        }
        // Defaults apply only to named entries; an unnamed one on a key without values simply
        // delivers nothing.
        if (found.empty() && e->Name) {
            if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            ULONG default_type = e->DefaultType & ~RTL_QUERY_REGISTRY_TYPECHECK_MASK;
            // REG_NONE means the entry has no default, so a missing value is skipped without
            // calling the routine or touching EntryContext.
            if (default_type == REG_NONE)
                continue;
            ULONG length = e->DefaultLength ? e->DefaultLength : default_length(default_type, e->DefaultData);
            auto bytes = static_cast<const UCHAR*>(e->DefaultData);
            Value d{wide(e->Name), default_type, std::vector<UCHAR>(bytes, bytes + length)};
            RTL_QUERY_REGISTRY_TABLE entry = *e;
            entry.Flags &= ~RTL_QUERY_REGISTRY_TYPECHECK; // the caller's own default needs no check
            status = deliver(entry, d.name, d.type, d.data.data(), length, context);
            if (!NT_SUCCESS(status))
                return status;
            continue;
        }
        for (const Value& v : found) {
            status = deliver(*e, v.name, v.type, v.data.data(), static_cast<ULONG>(v.data.size()), context);
            if (!NT_SUCCESS(status))
                return status;
            // Deletion follows a successful delivery, so a failed one keeps the value. It goes by
            // name because the vector may have changed while the lock was free.
            if (e->Flags & RTL_QUERY_REGISTRY_DELETE) {
                std::lock_guard<std::mutex> lock(io::table_lock());
                current->remove_value(v.name);
            }
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

} // namespace ntsim::registry

using namespace ntsim::registry;

extern "C" {

NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                      PVOID Context, PVOID Environment)
{
    UNREFERENCED_PARAMETER(Environment);
    return query_values(RelativeTo, Path, QueryTable, Context, false);
}

NTSTATUS NTAPI RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                        PVOID Context, PVOID Environment)
{
    UNREFERENCED_PARAMETER(Environment);
    return query_values(RelativeTo, Path, QueryTable, Context, true);
}

NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                     PVOID ValueData, ULONG ValueLength)
{
    std::shared_ptr<Key> key;
    // A path that doesn't exist yet is created with all its levels before the value is written.
    NTSTATUS status = key_for(RelativeTo, Path, true, &key, KEY_SET_VALUE);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> lock(ntsim::io::table_lock());
    key->set_value(wide(ValueName), ValueType, ValueData, ValueLength);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    std::shared_ptr<Key> key;
    NTSTATUS status = key_for(RelativeTo, Path, false, &key, KEY_SET_VALUE);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> lock(ntsim::io::table_lock());
    return key->remove_value(wide(ValueName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    std::shared_ptr<Key> key;
    // No access rights are asked for, and the key found is dropped; only the status matters.
    return key_for(RelativeTo, Path, false, &key, 0);
}

NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    std::shared_ptr<Key> key;
    // For a handle this only checks that it grants KEY_CREATE_SUB_KEY, because key_for creates
    // nothing in that case.
    return key_for(RelativeTo, Path, true, &key, KEY_CREATE_SUB_KEY);
}

} // extern "C"
