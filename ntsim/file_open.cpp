// ZwCreateFile and ZwOpenFile on the simulated file namespace (file_namespace.h):
// enough for a driver to learn whether a file or directory exists, with the
// system's checks of parameters, access and sharing. Each handle refers to a file
// object in the kernel's handle table; ZwClose closes it.
#include <new>

#include "core.h"
#include "file_namespace.h"
#include "io_state.h"
#include "irql.h"

namespace ntsim::files {

namespace {

_OBJECT_TYPE file_type{"File"};
constexpr CSHORT kIoTypeFile = 5;
// Rights that would change a write-protected volume.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                     FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// MAXIMUM_ALLOWED gets what a write-protected volume grants.
constexpr io::GenericMapping kFileMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS,
                                         FILE_GENERIC_READ | FILE_GENERIC_EXECUTE};

NTSTATUS check_parameters(ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options)
{
    const ULONG synchronous = FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT;
    if (share & ~FILE_SHARE_VALID_FLAGS || disposition > FILE_OVERWRITE_IF)
        return STATUS_INVALID_PARAMETER;
    if ((options & synchronous) == synchronous || ((options & synchronous) && !(access & SYNCHRONIZE)))
        return STATUS_INVALID_PARAMETER; // synchronous I/O waits on the handle: it needs SYNCHRONIZE
    if ((options & FILE_DIRECTORY_FILE) && (options & FILE_NON_DIRECTORY_FILE))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// What is at `path`: FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_NORMAL, or a status
// naming what is missing. Table lock held.
NTSTATUS look_up(const Namespace& ns, const std::u16string& path, ULONG* kind)
{
    if (ns.directories.count(path)) {
        *kind = FILE_ATTRIBUTE_DIRECTORY;
        return STATUS_SUCCESS;
    }
    if (ns.files.count(path)) {
        *kind = FILE_ATTRIBUTE_NORMAL;
        return STATUS_SUCCESS;
    }
    const size_t last = path.rfind(u'\\');
    return last > 3 && ns.directories.count(path.substr(0, last)) ? STATUS_OBJECT_NAME_NOT_FOUND
                                                                  : STATUS_OBJECT_PATH_NOT_FOUND;
}

// The system's share check. The volumes grant no write or delete access, so only
// readers take part (opens for attributes only neither check nor count): two
// readers get along when each shares reading with the other. Table lock held.
bool shares(const Namespace& ns, const std::u16string& path, const FILE_OBJECT& f)
{
    if (!f.ReadAccess)
        return true;
    auto [begin, end] = ns.open.equal_range(path);
    for (auto it = begin; it != end; ++it) {
        const FILE_OBJECT& o = *it->second;
        if (o.ReadAccess && !(o.SharedRead && f.SharedRead))
            return false;
    }
    return true;
}

NTSTATUS open(PHANDLE handle, ACCESS_MASK desired, POBJECT_ATTRIBUTES oa, PIO_STATUS_BLOCK iosb, ULONG share,
              ULONG disposition, ULONG options)
{
    const Call c = enter("ZwCreateFile");
    if (!check_irql_at_most(c, PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    *handle = nullptr;
    if (!oa || !oa->ObjectName || !iosb)
        return STATUS_INVALID_PARAMETER;
    const ACCESS_MASK access = io::map_generic(desired, kFileMapping);
    NTSTATUS status = check_parameters(access, share, disposition, options);
    if (!NT_SUCCESS(status))
        return status;
    if (oa->RootDirectory)
        return STATUS_INVALID_PARAMETER; // names relative to a directory handle are not served
    std::u16string path;
    status = canonical_path(io::from_unicode(oa->ObjectName), &path);
    if (!NT_SUCCESS(status))
        return status;

    auto file = new FILE_OBJECT{};
    file->Type = kIoTypeFile;
    file->Size = sizeof(FILE_OBJECT);
    file->ReadAccess = (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    file->SharedRead = (share & FILE_SHARE_READ) != 0;
    file->SharedWrite = (share & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (share & FILE_SHARE_DELETE) != 0;
    {
        std::lock_guard<std::mutex> lock(io::table_lock());
        Namespace& ns = io::state().files;
        ULONG kind = 0;
        status = look_up(ns, path, &kind);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND && disposition != FILE_OPEN && disposition != FILE_OVERWRITE)
            status = STATUS_MEDIA_WRITE_PROTECTED; // it would be created
        else if (NT_SUCCESS(status) && disposition == FILE_CREATE)
            status = STATUS_OBJECT_NAME_COLLISION;
        else if (NT_SUCCESS(status) && ((access & kWriteRights) || (disposition != FILE_OPEN && disposition != FILE_OPEN_IF)))
            status = STATUS_MEDIA_WRITE_PROTECTED;
        else if (NT_SUCCESS(status) && kind == FILE_ATTRIBUTE_NORMAL && (options & FILE_DIRECTORY_FILE))
            status = STATUS_NOT_A_DIRECTORY;
        else if (NT_SUCCESS(status) && kind == FILE_ATTRIBUTE_DIRECTORY && (options & FILE_NON_DIRECTORY_FILE))
            status = STATUS_FILE_IS_A_DIRECTORY;
        else if (NT_SUCCESS(status) && !shares(ns, path, *file))
            status = STATUS_SHARING_VIOLATION;
        if (!NT_SUCCESS(status)) {
            delete file;
            return status;
        }
        ns.open.emplace(path, file);
    }
    c.k.objects.insert(file, &file_type, "file " + io::narrow(path), [file, path] {
        {
            std::lock_guard<std::mutex> lock(io::table_lock());
            auto [begin, end] = io::state().files.open.equal_range(path);
            for (auto it = begin; it != end; ++it) {
                if (it->second == file) {
                    io::state().files.open.erase(it);
                    break;
                }
            }
        }
        delete file;
    });
    *handle = c.k.objects.open_handle(file);
    c.k.objects.dereference("ZwCreateFile", file);
    iosb->Status = STATUS_SUCCESS;
    iosb->Information = FILE_OPENED;
    return STATUS_SUCCESS;
}

} // namespace

} // namespace ntsim::files

extern "C" {

NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                            PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                            ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                            ULONG EaLength)
{
    // Size, attributes and extended attributes only matter for what is created.
    UNREFERENCED_PARAMETER(AllocationSize);
    UNREFERENCED_PARAMETER(FileAttributes);
    UNREFERENCED_PARAMETER(EaBuffer);
    UNREFERENCED_PARAMETER(EaLength);
    return ntsim::files::open(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess,
                              CreateDisposition, CreateOptions);
}

NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                          PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions)
{
    return ntsim::files::open(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess, FILE_OPEN,
                              OpenOptions);
}

} // extern "C"
