// Paths of the simulated file namespace and what tests put in it.
#include "file_namespace.h"

#include "io_device.h"
#include "io_state.h"

namespace ntsim::files {

namespace {

// Turns path names into one canonical spelling and records test files and directories under it in
// the I/O state's namespace. Additions are canonicalized and checked before the table lock is
// taken, then stored with their parent directories.
constexpr std::u16string_view kDosPrefix = u"\\??\\";
constexpr std::u16string_view kSystemRoot = u"\\SYSTEMROOT";

// "\??\X:" followed by nothing or by "\" and components.
bool is_volume_path(const std::u16string& p)
{
    // The prefix fills indexes 0 to 3, the drive letter is at 4 and the colon at 5, so a bare
    // volume has 6 characters. Only upper-case letters match, so the path must be canonical.
    return p.size() >= 6 && p.compare(0, kDosPrefix.size(), kDosPrefix) == 0 && p[4] >= u'A' && p[4] <= u'Z' &&
           p[5] == u':' && (p.size() == 6 || p[6] == u'\\');
}

std::u16string parent_of(const std::u16string& p)
{
    return p.substr(0, p.rfind(u'\\'));
}

// Adds `p` and every directory above it up to its volume. Table lock held.
void add_directories(Namespace& ns, std::u16string p)
{
    while (p.size() >= 6) {
        ns.directories.insert(p);
        if (p.size() == 6)
            break;
        p = parent_of(p);
    }
}

void add(const std::u16string& name, bool directory)
{
    std::u16string p;
    NTSTATUS status = canonical_path(name, &p);
    if (!NT_SUCCESS(status) || !is_volume_path(p)) {
        io::violation("files::add", "\"" + io::narrow(name) + "\" is not an absolute path of a volume");
        return;
    }
    std::lock_guard<std::mutex> lock(io::table_lock());
    Namespace& ns = io::state().files;
    if (directory) {
        add_directories(ns, p);
    } else {
        add_directories(ns, parent_of(p));
        ns.files.insert(p);
    }
}

} // namespace

NTSTATUS canonical_path(const std::u16string& name, std::u16string* path)
{
    if (name.empty())
        return STATUS_OBJECT_NAME_INVALID;
    if (name[0] != u'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    std::u16string p = io::normalize_name(name);
    // The character after the prefix must end the name or be a backslash, so "\SYSTEMROOTX" is not
    // rewritten.
    if (p.compare(0, kSystemRoot.size(), kSystemRoot) == 0 &&
        (p.size() == kSystemRoot.size() || p[kSystemRoot.size()] == u'\\'))
        p = u"\\??\\C:\\WINDOWS" + p.substr(kSystemRoot.size());
    if (p.size() > 1 && p.back() == u'\\')
        p.pop_back(); // "\??\C:\" is the root of C:, "\??\C:\Dir\" the directory
    // `at` stays on the backslash before each component. Only one trailing backslash was dropped,
    // so a doubled one still leaves an empty component and fails here. Success does not mean the
    // path names a volume; add checks that separately.
    for (size_t at = 0; at < p.size();) {
        size_t end = p.find(u'\\', at + 1);
        std::u16string_view part = std::u16string_view(p).substr(at + 1, end == std::u16string::npos ? end : end - at - 1);
        if (part.empty() || part == u"." || part == u"..")
            return STATUS_OBJECT_NAME_INVALID;
        if (end == std::u16string::npos)
            break;
        at = end;
    }
    *path = std::move(p);
    return STATUS_SUCCESS;
}

void add_file(const std::u16string& path)
{
    add(path, false);
}

void add_directory(const std::u16string& path)
{
    add(path, true);
}

} // namespace ntsim::files
