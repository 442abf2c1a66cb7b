// What the I/O manager knows about PnP devices: their instance path and
// properties, their registry keys, and the device interfaces drivers register
// on them.
#include <cstdio>

#include "io_device.h"
#include "io_host.h"
#include "io_state.h"
#include "registry_keys.h"

namespace ntsim::io {

namespace {

// Stores what the PnP manager reports about a device in its record, answers drivers' property and
// registry key requests from it, and keeps the list of device interfaces. An empty instance path
// marks a device that is not a PDO, so set_device_instance has to come before those requests and
// before registration. Registering an interface puts it in the list; enabling it publishes its
// link in the symbolic link table, and disabling it takes the link out again. The tables are used
// under table_lock, which the routines that open a key for a driver release before opening it.
const std::u16string kControlSet = u"\\Registry\\Machine\\System\\CurrentControlSet\\";

std::u16string guid_text(const GUID& g)
{
    // The text takes 38 characters (32 digits, 4 dashes, 2 braces) and a terminator, so 40 bytes
    // are enough.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    std::u16string out;
    for (const char* p = text; *p; ++p)
        out.push_back(static_cast<char16_t>(*p));
    return out;
}

// Both sides are normalized, so a link matches whatever its case or prefix form. The result points
// into the shared list: the caller holds table_lock for the call and for as long as it uses the
// pointer.
DeviceInterface* find_interface(const std::u16string& link)
{
    std::u16string wanted = normalize_name(link);
    for (auto& i : state().interfaces)
        if (normalize_name(i.link) == wanted)
            return &i;
    return nullptr;
}

NTSTATUS open_created(const std::u16string& path, ACCESS_MASK access, PHANDLE handle)
{
    UNICODE_STRING name;
    // The counted string borrows the path's buffer, and the cast is there only because Buffer is
    // not a pointer to const. Its length leaves out the terminator.
    name.Buffer = const_cast<PWSTR>(path.c_str());
    name.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    return registry::open_key(nullptr, &name, access, true, true, handle, nullptr);
}

void set_bytes(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, std::vector<UCHAR> bytes)
{
    // A new value replaces the earlier one of the same property; a device without a record is
    // ignored.
    std::lock_guard<std::mutex> lock(table_lock());
    if (DeviceRecord* rec = record_of(pdo))
        rec->properties[property] = std::move(bytes);
}

std::vector<UCHAR> wide_bytes(const std::u16string& s)
{
    // The range runs one character past size() to include the terminating zero: "AB" gives 6
    // bytes.
    std::vector<UCHAR> out(reinterpret_cast<const UCHAR*>(s.c_str()),
                           reinterpret_cast<const UCHAR*>(s.c_str() + s.size() + 1));
    return out;
}

} // namespace

// The PnP manager keeps each device instance under its Enum key, which exists
// from the device's first enumeration on.
void set_device_instance(PDEVICE_OBJECT pdo, const std::u16string& instance_path)
{
    std::lock_guard<std::mutex> lock(table_lock());
    if (DeviceRecord* rec = record_of(pdo))
        rec->instance_path = instance_path;
    std::shared_ptr<registry::Key> key;
    bool created = false;
    state().registry.create(nullptr, kControlSet + u"Enum\\" + instance_path, true, &key, &created);
}

void set_device_property(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, const void* data, size_t length)
{
    auto bytes = static_cast<const UCHAR*>(data);
    set_bytes(pdo, property, std::vector<UCHAR>(bytes, bytes + length));
}

void set_device_property(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG value)
{
    set_device_property(pdo, property, &value, sizeof value);
}

void set_device_property(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, const std::u16string& text)
{
    set_bytes(pdo, property, wide_bytes(text));
}

void set_device_property(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                         const std::vector<std::u16string>& multi)
{
    std::vector<UCHAR> bytes;
    // Each string keeps its own terminator and one more zero character ends the list: "A" and "BC"
    // give 4 + 6 + 2 = 12 bytes. An empty string inside the list would read as its end.
    for (const auto& s : multi) {
        auto one = wide_bytes(s);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    bytes.push_back(0);
    bytes.push_back(0);
    set_bytes(pdo, property, std::move(bytes));
}

std::vector<std::u16string> device_interfaces(PDEVICE_OBJECT pdo, bool enabled_only)
{
    std::lock_guard<std::mutex> lock(table_lock());
    std::vector<std::u16string> out;
    for (const auto& i : state().interfaces)
        if (i.pdo == pdo && (i.enabled || !enabled_only))
            out.push_back(i.link);
    return out;
}

} // namespace ntsim::io

using namespace ntsim;
using namespace ntsim::io;

extern "C" {

NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                   ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    std::lock_guard<std::mutex> lock(table_lock());
    DeviceRecord* rec = record_of(DeviceObject);
    if (!rec || rec->instance_path.empty())
        return STATUS_INVALID_DEVICE_REQUEST; // not a PDO
    auto it = rec->properties.find(DeviceProperty);
    if (it == rec->properties.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const auto& bytes = it->second;
    *ResultLength = static_cast<ULONG>(bytes.size());
    // The needed size has been stored already, so a caller can ask with a length of 0, allocate
    // that much and call again. Nothing is copied when the buffer is too small.
    if (BufferLength < bytes.size())
        return STATUS_BUFFER_TOO_SMALL;
    std::copy(bytes.begin(), bytes.end(), static_cast<UCHAR*>(PropertyBuffer));
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                       PHANDLE DevInstRegKey)
{
    std::u16string path;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        DeviceRecord* rec = record_of(DeviceObject);
        if (!rec || rec->instance_path.empty())
            return STATUS_INVALID_DEVICE_REQUEST;
        path = kControlSet;
        // The profile flag only adds a prefix; it still needs one of the two key types below.
        if (DevInstKeyType & PLUGPLAY_REGKEY_CURRENT_HWPROFILE)
            path += u"Hardware Profiles\\Current\\System\\CurrentControlSet\\";
        // The device key wins when both type bits are set.
        if (DevInstKeyType & PLUGPLAY_REGKEY_DEVICE) {
            path += u"Enum\\" + rec->instance_path + u"\\Device Parameters";
        } else if (DevInstKeyType & PLUGPLAY_REGKEY_DRIVER) {
            auto it = rec->properties.find(DevicePropertyDriverKeyName);
            if (it == rec->properties.end() || it->second.size() < sizeof(WCHAR))
                return STATUS_INVALID_PARAMETER;
            // The stored bytes are read up to their terminating zero, so the property has to be
            // set with one, as the string overload of set_device_property does.
            path += u"Control\\Class\\" + std::u16string(reinterpret_cast<const char16_t*>(it->second.data()));
        } else {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return open_created(path, DesiredAccess, DevInstRegKey);
}

NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    std::u16string link;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        DeviceRecord* rec = record_of(PhysicalDeviceObject);
        if (!rec || rec->instance_path.empty())
            return STATUS_INVALID_DEVICE_REQUEST;
        std::u16string instance = rec->instance_path;
        for (auto& c : instance)
            if (c == u'\\')
                c = u'#';
        link = u"\\??\\" + instance + u"#" + guid_text(*InterfaceClassGuid);
        std::u16string reference = from_unicode(ReferenceString);
        if (!reference.empty())
            link += u"\\" + reference;
        // An interface belongs to the device instance: registered again by a
        // new PDO of the same instance (the device came back), it is that PDO's.
        if (DeviceInterface* known = find_interface(link))
            known->pdo = PhysicalDeviceObject;
        else
            state().interfaces.push_back(DeviceInterface{link, PhysicalDeviceObject});
    }
    // The interface is in the list by now, so if this allocation fails, a repeated call finds the
    // existing entry instead of adding a second one.
    return make_pool_string(link, SymbolicLinkName);
}

NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    std::lock_guard<std::mutex> lock(table_lock());
    DeviceInterface* i = find_interface(from_unicode(SymbolicLinkName));
    if (!i)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Asking for the state the interface already has changes nothing, so the recorded enabling
    // driver and the link stay as they are.
    if (static_cast<bool>(Enable) == i->enabled)
        return Enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
    i->enabled = Enable;
    std::u16string name = normalize_name(i->link);
    if (Enable) {
        // Remembered so that check_leftovers can charge an interface left enabled to the driver
        // that enabled it, even if another driver owns the PDO.
        i->enabled_by = current_driver();
        // The link leads straight to the PDO and has no target name. It is keyed by the normalized
        // name, the same one the erase below uses.
        state().links[name] = SymbolicLink{{}, i->pdo, i->enabled_by};
    } else {
        i->enabled_by = nullptr;
        state().links.erase(name);
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                                PHANDLE DeviceInterfaceKey)
{
    std::u16string path;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        DeviceInterface* i = find_interface(from_unicode(SymbolicLinkName));
        if (!i)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // "\??\<instance>#{guid}[\ref]" -> DeviceClasses\{guid}\##?#<instance>#{guid}\#[ref]\Device Parameters
        std::u16string body = i->link.substr(4);
        size_t slash = body.find(u'\\');
        std::u16string base = body.substr(0, slash);
        std::u16string reference = slash == std::u16string::npos ? std::u16string() : body.substr(slash + 1);
        // The search runs from the end because the instance part has # characters of its own; in
        // A#1#{g} the last one precedes {g}.
        std::u16string guid = base.substr(base.rfind(u'#') + 1);
        path = kControlSet + u"Control\\DeviceClasses\\" + guid + u"\\##?#" + base + u"\\#" + reference +
               u"\\Device Parameters";
    }
    return open_created(path, DesiredAccess, DeviceInterfaceKey);
}

} // extern "C"
