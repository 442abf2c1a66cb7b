// Zw registry routines: key handles and the information records, with the
// system's buffer-size rules.
#include "registry_keys.h"

#include <cstring>

#include "core.h"
#include "io_state.h"

namespace ntsim::registry {

namespace {

// Its address marks key objects: key_of passes it with the handle, so a handle to some other
// object, such as a thread, is refused before the cast to KeyObject.
_OBJECT_TYPE key_type{"Key"};

// One per handle: the key and the rights that handle grants.
struct KeyObject {
    // Shared with the tree, so a key deleted while handles are open stays in memory and key_of can
    // still read its deleted flag.
    std::shared_ptr<Key> key;
    // Specific rights, after generic ones were mapped by open_key; key_of tests them bit by bit.
    ACCESS_MASK access;
};

// Turns generic rights into the KEY_ rights. Without it a handle opened with GENERIC_READ would
// fail the test for KEY_QUERY_VALUE.
constexpr io::GenericMapping kKeyMapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS, KEY_ALL_ACCESS};

// Writes a variable-length record: `fixed` bytes of header, then `tail` (name
// and data laid out by the caller) up to what fits. STATUS_BUFFER_TOO_SMALL when
// the header does not fit (nothing written), STATUS_BUFFER_OVERFLOW when the
// tail is cut; *result is always the full size.
NTSTATUS write_record(const std::vector<UCHAR>& record, ULONG fixed, PVOID buffer, ULONG length, PULONG result)
{
    // Set before the size checks, so a caller may pass length 0 to learn the size and then call
    // again.
    if (result)
        *result = static_cast<ULONG>(record.size());
    if (length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    // For a 30-byte record with a 12-byte header, a length of 8 has already been refused, 20
    // copies 20 bytes and reports overflow, and 30 or more copies the whole record and succeeds.
    size_t n = std::min<size_t>(length, record.size());
    std::memcpy(buffer, record.data(), n);
    return n < record.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Writes four bytes at the offset, growing the record with zeros when it is too short. Callers can
// therefore lay out fields one by one without computing the total size first.
void put_ulong(std::vector<UCHAR>& r, size_t offset, ULONG v)
{
    if (r.size() < offset + 4)
        r.resize(offset + 4);
    std::memcpy(&r[offset], &v, 4);
}

void put_bytes(std::vector<UCHAR>& r, size_t offset, const void* p, size_t n)
{
    if (r.size() < offset + n)
        r.resize(offset + n);
    // With n = 0 the offset may equal the record's size, where r[offset] is no valid element; this
    // happens for an empty name or empty data.
    if (n)
        std::memcpy(&r[offset], p, n);
}

// Length in bytes without a terminator, as the information records count it: "Path" gives 8.
ULONG name_bytes(const std::u16string& name)
{
    return static_cast<ULONG>(name.size() * sizeof(WCHAR));
}

// Builds the complete record in a vector and leaves the cutting to write_record, so each class
// gets the same size rules. An unknown class fails without setting *result.
NTSTATUS value_record(const Value& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID buffer, ULONG length, PULONG result)
{
    std::vector<UCHAR> r;
    const ULONG data_length = static_cast<ULONG>(v.data.size());
    switch (cls) {
    case KeyValueBasicInformation: {
        const size_t name_at = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        put_ulong(r, 0, 0);
        put_ulong(r, 4, v.type);
        put_ulong(r, 8, name_bytes(v.name));
        put_bytes(r, name_at, v.name.data(), name_bytes(v.name));
        // The fixed part ends where the name begins, so a buffer with room for the header alone
        // still receives the type and the name length, with STATUS_BUFFER_OVERFLOW.
        return write_record(r, name_at, buffer, length, result);
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        // Data starts at the next ULONG boundary after the name (8 bytes for Align64).
        const size_t name_at = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        const size_t align = cls == KeyValueFullInformation ? sizeof(ULONG) : 8;
        // The name starts at byte 20. With "Path" it ends at 28, which is where the data starts
        // for the plain class; Align64 moves the data to 32.
        const size_t data_at = ALIGN_UP_BY(name_at + name_bytes(v.name), align);
        put_ulong(r, 0, 0);
        put_ulong(r, 4, v.type);
        put_ulong(r, 8, static_cast<ULONG>(data_at));
        put_ulong(r, 12, data_length);
        put_ulong(r, 16, name_bytes(v.name));
        put_bytes(r, name_at, v.name.data(), name_bytes(v.name));
        // Fills the gap between name and data with zeros. It also makes the record reach data_at
        // when the value has no data, so the reported size agrees with DataOffset.
        r.resize(data_at);
        put_bytes(r, data_at, v.data.data(), v.data.size());
        // The header ends at the name, not at the data: a buffer too short for the data still gets
        // DataOffset and DataLength.
        return write_record(r, name_at, buffer, length, result);
    }
    case KeyValuePartialInformation: {
        const size_t data_at = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        put_ulong(r, 0, 0);
        put_ulong(r, 4, v.type);
        put_ulong(r, 8, data_length);
        put_bytes(r, data_at, v.data.data(), v.data.size());
        return write_record(r, data_at, buffer, length, result);
    }
    // Has no title index, so the data starts at byte 8 instead of 12 and is 8-byte aligned
    // whenever the buffer is.
    case KeyValuePartialInformationAlign64: {
        // { ULONG Type; ULONG DataLength; UCHAR Data[]; }
        put_ulong(r, 0, v.type);
        put_ulong(r, 4, data_length);
        put_bytes(r, 8, v.data.data(), v.data.size());
        return write_record(r, 8, buffer, length, result);
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// The counterpart of value_record for keys. It reads the key's name, subkeys and values, so
// callers hold the table lock, as on_key does.
NTSTATUS key_record(const Key& k, KEY_INFORMATION_CLASS cls, PVOID buffer, ULONG length, PULONG result)
{
    std::vector<UCHAR> r(8, 0); // LastWriteTime: the simulated registry keeps none
    switch (cls) {
    case KeyBasicInformation: {
        const size_t name_at = offsetof(KEY_BASIC_INFORMATION, Name);
        put_ulong(r, 8, 0);
        put_ulong(r, 12, name_bytes(k.name));
        put_bytes(r, name_at, k.name.data(), name_bytes(k.name));
        return write_record(r, name_at, buffer, length, result);
    }
    case KeyNodeInformation: {
        const size_t name_at = offsetof(KEY_NODE_INFORMATION, Name);
        put_ulong(r, 8, 0);
        put_ulong(r, 12, 0xFFFFFFFF); // no class
        put_ulong(r, 16, 0);
        put_ulong(r, 20, name_bytes(k.name));
        put_bytes(r, name_at, k.name.data(), name_bytes(k.name));
        return write_record(r, name_at, buffer, length, result);
    }
    // The maxima are byte counts, not characters, and stay 0 for a key without subkeys or values.
    // Callers use them to size one buffer for a whole enumeration.
    case KeyFullInformation: {
        ULONG max_name = 0, max_value_name = 0, max_data = 0;
        for (const auto& s : k.subkeys)
            max_name = std::max(max_name, name_bytes(s->name));
        for (const auto& v : k.values) {
            max_value_name = std::max(max_value_name, name_bytes(v.name));
            max_data = std::max(max_data, static_cast<ULONG>(v.data.size()));
        }
        // In the order of KEY_FULL_INFORMATION after the time: title index, class offset and
        // length, subkey count, longest subkey name and class, value count, longest value name and
        // data. The nine fields fill bytes 8 to 43, so the record ends exactly where Class would
        // begin.
        const ULONG fields[] = {0, 0xFFFFFFFF, 0, static_cast<ULONG>(k.subkeys.size()), max_name, 0,
                                static_cast<ULONG>(k.values.size()), max_value_name, max_data};
        for (size_t i = 0; i < ARRAYSIZE(fields); ++i)
            put_ulong(r, 8 + 4 * i, fields[i]);
        return write_record(r, offsetof(KEY_FULL_INFORMATION, Class), buffer, length, result);
    }
    case KeyNameInformation: {
        const std::u16string path = k.path();
        // This class has no LastWriteTime: the eight bytes reserved above must go, or the record
        // would be too long for a short path.
        r.clear();
        put_ulong(r, 0, name_bytes(path));
        put_bytes(r, offsetof(KEY_NAME_INFORMATION, Name), path.data(), name_bytes(path));
        return write_record(r, offsetof(KEY_NAME_INFORMATION, Name), buffer, length, result);
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// A null name counts as the empty name, which in the registry stands for a key's default value.
std::u16string value_name(PUNICODE_STRING name)
{
    return name ? io::from_unicode(name) : std::u16string();
}

} // namespace

// Turns a handle into its key after checking type, rights and deletion, in that order. With needed
// = 0 every key handle passes the rights check. *key may be set even when the status is a failure,
// so callers must test the status first.
NTSTATUS key_of(HANDLE handle, ACCESS_MASK needed, std::shared_ptr<Key>* key)
{
    void* object = nullptr;
    NTSTATUS status = core().objects.reference_by_handle(handle, &key_type, &object);
    if (!NT_SUCCESS(status))
        return status;
    auto ko = static_cast<KeyObject*>(object);
    // The rights and the key are read before the reference is dropped below: if the handle was
    // closed meanwhile, that drop can free the KeyObject.
    bool granted = (ko->access & needed) == needed;
    *key = ko->key;
    core().objects.dereference("registry", object);
    if (!granted)
        return STATUS_ACCESS_DENIED;
    return (*key)->deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

// Accepts an arbitrary object pointer: only one found among the live key objects is cast. It takes
// no lock itself, while open_key changes that set under the table lock.
bool key_object_path(void* object, std::u16string* path)
{
    if (!io::state().key_objects.count(object))
        return false;
    *path = static_cast<KeyObject*>(object)->key->path();
    return true;
}

// Shared by ZwCreateKey and ZwOpenKey: finds or creates the key, wraps it in a KeyObject of its
// own and opens a handle on that. *handle is cleared first, so it is null after each failure.
NTSTATUS open_key(HANDLE root, PCUNICODE_STRING path, ACCESS_MASK access, bool create, bool all_levels,
                  PHANDLE handle, PULONG disposition)
{
    *handle = nullptr;
    std::shared_ptr<Key> base;
    if (root) {
        // No rights are needed on the root handle, but a root whose key was deleted fails here
        // with STATUS_KEY_DELETED.
        NTSTATUS status = key_of(root, 0, &base);
        if (!NT_SUCCESS(status))
            return status;
    }
    std::u16string name = io::from_unicode(path);
    std::shared_ptr<Key> key;
    bool created = false;
    {
        // Released before the object table is used: the cleanup callback given to it takes the
        // same lock, which is not recursive.
        std::lock_guard<std::mutex> lock(io::table_lock());
        Store& store = io::state().registry;
        if (create) {
            NTSTATUS status = store.create(base, name, all_levels, &key, &created);
            if (!NT_SUCCESS(status))
                return status;
        } else {
            key = store.open(base, name);
            if (!key)
                return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    // A new object for each open, even of the same key, since every handle carries its own rights.
    // The rights are granted as asked; there is no check against the key.
    auto ko = new KeyObject{key, io::map_generic(access, kKeyMapping)};
    {
        std::lock_guard<std::mutex> lock(io::table_lock());
        io::state().key_objects.insert(ko);
    }
    // The callback runs when the object goes away. It removes the pointer from key_objects before
    // freeing it, so key_object_path does not find a freed object there.
    core().objects.insert(ko, &key_type, "registry key " + io::narrow(key->path()), [ko] {
        {
            std::lock_guard<std::mutex> lock(io::table_lock());
            io::state().key_objects.erase(ko);
        }
        delete ko;
    });
    *handle = core().objects.open_handle(ko);
    // Gives up the reference held since the insertion and leaves the handle's own, so closing the
    // handle can free the object. It must follow open_handle, or the object would be gone before
    // it has a handle.
    core().objects.dereference("registry", ko);
    return STATUS_SUCCESS;
}

} // namespace ntsim::registry

using namespace ntsim;
using namespace ntsim::registry;

// Runs fn on the key behind a handle that grants `needed`, with the tree locked.
template <typename Fn>
static NTSTATUS on_key(HANDLE handle, ACCESS_MASK needed, Fn fn)
{
    // This copy keeps the key alive until fn returns, even if another thread closes the handle. fn
    // runs under the table lock and must not take it again, so it must not call key_of's callers
    // such as open_key.
    std::shared_ptr<Key> key;
    NTSTATUS status = key_of(handle, needed, &key);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> lock(io::table_lock());
    return fn(key);
}

// A null ObjectName is refused even with a root directory, although an empty name is let through
// to the lookup.
static NTSTATUS check_attributes(POBJECT_ATTRIBUTES oa)
{
    if (!oa || !oa->ObjectName)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

extern "C" {

// An existing key is opened instead of failing, and Disposition tells which happened. The title
// index, class and options have no effect.
NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                           ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class);
    UNREFERENCED_PARAMETER(CreateOptions);
    NTSTATUS status = check_attributes(ObjectAttributes);
    if (!NT_SUCCESS(status))
        return status;
    return open_key(ObjectAttributes->RootDirectory, ObjectAttributes->ObjectName, DesiredAccess, true, false,
                    KeyHandle, Disposition);
}

// Unlike ZwCreateKey, a missing key gives STATUS_OBJECT_NAME_NOT_FOUND and nothing is added to the
// tree.
NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    NTSTATUS status = check_attributes(ObjectAttributes);
    if (!NT_SUCCESS(status))
        return status;
    return open_key(ObjectAttributes->RootDirectory, ObjectAttributes->ObjectName, DesiredAccess, false, false,
                    KeyHandle, nullptr);
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                               ULONG Length, PULONG ResultLength)
{
    return on_key(KeyHandle, KEY_QUERY_VALUE, [&](const std::shared_ptr<Key>& key) {
        Value* v = key->find_value(value_name(ValueName));
        // ResultLength is left untouched here, so it holds a size only once the value was found.
        if (!v)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        return value_record(*v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
    });
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                             ULONG DataSize)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    return on_key(KeyHandle, KEY_SET_VALUE, [&](const std::shared_ptr<Key>& key) {
        // Null data is fine with size 0, which stores an empty value. The handle and its rights
        // were checked earlier, so their errors come first.
        if (DataSize && !Data)
            return STATUS_INVALID_PARAMETER;
        key->set_value(value_name(ValueName), Type, Data, DataSize);
        return STATUS_SUCCESS;
    });
}

// The handle stays open after the deletion and still has to be closed with ZwClose.
NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle)
{
    return on_key(KeyHandle, DELETE, [&](const std::shared_ptr<Key>& key) {
        return io::state().registry.remove(key);
    });
}

NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    return on_key(KeyHandle, KEY_SET_VALUE, [&](const std::shared_ptr<Key>& key) {
        return key->remove_value(value_name(ValueName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    });
}

NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                              PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    return on_key(KeyHandle, KEY_ENUMERATE_SUB_KEYS, [&](const std::shared_ptr<Key>& key) {
        // Index is a position in the present list, not a cursor: adding or deleting subkeys
        // between two calls can shift what an index means. Callers count up from 0 until
        // STATUS_NO_MORE_ENTRIES.
        if (Index >= key->subkeys.size())
            return STATUS_NO_MORE_ENTRIES;
        return key_record(*key->subkeys[Index], KeyInformationClass, KeyInformation, Length, ResultLength);
    });
}

NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                   KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                   ULONG Length, PULONG ResultLength)
{
    return on_key(KeyHandle, KEY_QUERY_VALUE, [&](const std::shared_ptr<Key>& key) {
        if (Index >= key->values.size())
            return STATUS_NO_MORE_ENTRIES;
        return value_record(key->values[Index], KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
    });
}

NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                          ULONG Length, PULONG ResultLength)
{
    // A key's name is the object's name: any handle may ask for it.
    const ACCESS_MASK needed = KeyInformationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE;
    return on_key(KeyHandle, needed, [&](const std::shared_ptr<Key>& key) {
        return key_record(*key, KeyInformationClass, KeyInformation, Length, ResultLength);
    });
}

// There is nothing to write out, so it only checks that the handle is a key handle and its key is
// not deleted.
NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle)
{
    return on_key(KeyHandle, 0, [](const std::shared_ptr<Key>&) { return STATUS_SUCCESS; });
}

} // extern "C"
