// The mount manager's database of drive letters (see mount_manager.h).
#include "mount_manager.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ntsim::mountmgr {

namespace {

// Each letter in use is a value of this key, named like its link (\DosDevices\C:) and holding the
// volume's unique id. The key decides whether a letter is free, while g_letters tells which volume
// holds it.
const std::u16string kDatabase = u"\\Registry\\Machine\\System\\MountedDevices";

std::mutex g_lock;
// At most one letter per volume: create_point sets the entry and delete_point removes it, both
// under g_lock.
std::map<PDEVICE_OBJECT, WCHAR> g_letters;

// Borrows the characters of s, which must outlive the result, so a temporary must not be passed.
// Lengths are in bytes without the terminator: \DosDevices\C: has 14 characters and gives 28.
UNICODE_STRING unicode(const std::u16string& s)
{
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(reinterpret_cast<const WCHAR*>(s.c_str()));
    u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

std::u16string letter_name(WCHAR letter) { return u"\\DosDevices\\" + std::u16string(1, char16_t(letter)) + u":"; }

// A METHOD_BUFFERED request to the top of the volume's stack; the bytes it returned.
NTSTATUS ask(PDEVICE_OBJECT volume, ULONG code, std::vector<UCHAR>* out, const std::vector<UCHAR>& in = {})
{
    // The reference keeps the top device alive until the request has completed; it is dropped on
    // every path below.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(volume);
    std::vector<UCHAR> in_copy = in;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The size of out on entry is the room offered to the driver, so the caller sizes it first.
    // The I/O manager frees this IRP when it completes, hence no IoFreeIrp here.
    PIRP irp = IoBuildDeviceIoControlRequest(code, top, in_copy.empty() ? nullptr : in_copy.data(), ULONG(in_copy.size()),
                                             out ? out->data() : nullptr, out ? ULONG(out->size()) : 0, FALSE, &done, &iosb);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp) {
        // done and iosb live on this stack, so a pending request must be waited for before
        // returning.
        if (IoCallDriver(top, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
        // Cut to the bytes returned only on success; otherwise out keeps its full size, and
        // callers must look at the status before the contents.
        if (out && NT_SUCCESS(status))
            out->resize(iosb.Information);
    }
    ObDereferenceObject(top);
    return status;
}

// Stops completion so that the IRP stays with query_target_relation, which still has to read its
// result and free it.
NTSTATUS NTAPI relation_done(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The target-device relation of the volume's stack; the objects it names are let go.
void query_target_relation(PDEVICE_OBJECT volume)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(volume);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp) {
        // The value a PnP request starts with: a stack that does not handle the query leaves it,
        // and the result is then skipped below.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_PNP;
        sp->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
        sp->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, relation_done, &done, TRUE, TRUE, TRUE);
        IoCallDriver(top, irp);
        // Waiting without looking at IoCallDriver's result is right here, as the completion
        // routine is set for success, error and cancel and signals the event in each case.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
        if (NT_SUCCESS(irp->IoStatus.Status) && relations) {
            // Whoever receives the relations owns a reference on each object as well as the pool
            // block that lists them.
            for (ULONG i = 0; i < relations->Count; ++i)
                ObDereferenceObject(relations->Objects[i]);
            ExFreePool(relations);
        }
        IoFreeIrp(irp);
    }
    ObDereferenceObject(top);
}

// ZwCreateKey opens the key if it exists and creates it otherwise, so the first volume needs no
// special case. The caller closes the handle; null means failure.
HANDLE open_database()
{
    UNICODE_STRING path = unicode(kDatabase);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    return NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)) ? key
                                                                                                                  : nullptr;
}

bool letter_taken(HANDLE database, WCHAR letter)
{
    std::u16string name = letter_name(letter);
    UNICODE_STRING value = unicode(name);
    ULONG needed = 0;
    // No buffer is passed, so a value that exists fails with a size error instead of success. Only
    // "not found" therefore means free, and any other failure counts as taken.
    const NTSTATUS status = ZwQueryValueKey(database, &value, KeyValuePartialInformation, nullptr, 0, &needed);
    return status != STATUS_OBJECT_NAME_NOT_FOUND;
}

// The value and the link of `letter` for the volume, then the notice to it.
void create_point(PDEVICE_OBJECT volume, HANDLE database, WCHAR letter, const std::vector<UCHAR>& unique_id,
                  const std::u16string& target)
{
    std::u16string link = letter_name(letter);
    UNICODE_STRING value = unicode(link), target_string = unicode(target);
    ZwSetValueKey(database, &value, 0, REG_BINARY, const_cast<UCHAR*>(unique_id.data()), ULONG(unique_id.size()));
    IoCreateSymbolicLink(&value, &target_string);
    {
        // The letter is recorded before the volume gets its notice, so letter_of already answers
        // for it. The lock must be released by then: g_lock is not recursive, and a call to
        // letter_of on this thread during the notice would block on it.
        std::lock_guard<std::mutex> guard(g_lock);
        g_letters[volume] = letter;
    }
    // Laid out as a MOUNTDEV_NAME: a two-byte length in bytes, then the name without a terminator.
    // \DosDevices\C: takes 2 + 28 = 30 bytes.
    std::vector<UCHAR> created(sizeof(USHORT) + link.size() * sizeof(WCHAR));
    *reinterpret_cast<USHORT*>(created.data()) = USHORT(link.size() * sizeof(WCHAR));
    std::copy(reinterpret_cast<const UCHAR*>(link.data()), reinterpret_cast<const UCHAR*>(link.data() + link.size()),
              created.data() + sizeof(USHORT));
    ask(volume, IOCTL_MOUNTDEV_LINK_CREATED, nullptr, created);
}

// The volume's letter, its link and its value go; the letter it had, or 0.
WCHAR delete_point(PDEVICE_OBJECT volume)
{
    // Taking the entry out under the lock comes first, so of two callers only one gets the letter
    // and goes on to remove its link and value.
    WCHAR letter;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_letters.find(volume);
        if (it == g_letters.end())
            return 0;
        letter = it->second;
        g_letters.erase(it);
    }
    std::u16string link = letter_name(letter);
    UNICODE_STRING link_string = unicode(link);
    IoDeleteSymbolicLink(&link_string);
    if (HANDLE database = open_database()) {
        ZwDeleteValueKey(database, &link_string);
        ZwClose(database);
    }
    return letter;
}

// The volume's device name and unique id, as it answers for them.
bool identify(PDEVICE_OBJECT volume, std::u16string* target, std::vector<UCHAR>* unique_id)
{
    // Room for the replies; ask cuts each vector to what the volume returned.
    std::vector<UCHAR> name_reply(512), id_reply(512);
    if (!NT_SUCCESS(ask(volume, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, &name_reply)) ||
        !NT_SUCCESS(ask(volume, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, &id_reply)) ||
        name_reply.size() < sizeof(USHORT) || id_reply.size() < sizeof(USHORT))
        return false;
    const auto* device_name = reinterpret_cast<const MOUNTDEV_NAME*>(name_reply.data());
    const auto* id = reinterpret_cast<const MOUNTDEV_UNIQUE_ID*>(id_reply.data());
    // The lengths inside the replies come from the volume and are checked against the bytes
    // received: in a reply of 30 bytes a name of 28 passes, while 40 would need 42 and is refused.
    // An empty name or id is refused too.
    if (device_name->NameLength == 0 || sizeof(USHORT) + device_name->NameLength > name_reply.size() ||
        id->UniqueIdLength == 0 || sizeof(USHORT) + id->UniqueIdLength > id_reply.size())
        return false;
    target->assign(reinterpret_cast<const char16_t*>(device_name->Name), device_name->NameLength / sizeof(WCHAR));
    unique_id->assign(id->UniqueId, id->UniqueId + id->UniqueIdLength);
    return true;
}

} // namespace

// Asks the volume who it is, gives it the first free letter and then queries its target relation.
// Returns 0 when the volume does not answer properly, the key cannot be opened or C to Z are all
// taken.
WCHAR volume_arrival(PDEVICE_OBJECT volume)
{
    std::u16string target;
    std::vector<UCHAR> unique_id;
    if (!identify(volume, &target, &unique_id))
        return 0;
    HANDLE database = open_database();
    if (!database)
        return 0;
    WCHAR letter = 0;
    // Stops at the first free letter: with C and D taken, the volume gets E.
    for (WCHAR l = 'C'; l <= 'Z' && letter == 0; ++l)
        if (!letter_taken(database, l))
            letter = l;
    if (letter != 0)
        create_point(volume, database, letter, unique_id, target);
    ZwClose(database);
    if (letter != 0)
        query_target_relation(volume);
    return letter;
}

// Only for a volume that has a letter already. Asking for the letter it holds returns false and
// changes nothing, since its own value makes that letter count as taken.
bool change_letter(PDEVICE_OBJECT volume, WCHAR letter)
{
    std::u16string target;
    std::vector<UCHAR> unique_id;
    if (letter_of(volume) == 0 || !identify(volume, &target, &unique_id))
        return false;
    HANDLE database = open_database();
    if (!database)
        return false;
    const bool free = !letter_taken(database, letter);
    if (free) {
        // The old letter has to go first: g_letters keeps one entry per volume, so deleting after
        // creating would remove the new letter instead.
        delete_point(volume);
        create_point(volume, database, letter, unique_id, target);
    }
    ZwClose(database);
    return free;
}

// A volume that never got a letter is left alone.
void volume_removal(PDEVICE_OBJECT volume) { delete_point(volume); }

WCHAR letter_of(PDEVICE_OBJECT volume)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_letters.find(volume);
    return it == g_letters.end() ? 0 : it->second;
}

} // namespace ntsim::mountmgr
