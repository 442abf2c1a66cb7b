// The simulated file namespace that ZwCreateFile and ZwOpenFile open: volumes
// named by drive letter ("\??\C:"), holding the directories and files a test adds.
// Nothing is in it until a test adds it, except the root of C:.
//
//     ntsim::files::add_file(u"\\SystemRoot\\System32\\drivers\\tavrel.sys");
//     ntsim::files::add_directory(u"\\??\\D:\\Logs");
//
// Paths are case-insensitive and absolute: "\??\X:\..." (also "\DosDevices\X:\..."
// and "\GLOBAL??\X:\..."), and "\SystemRoot\..." which is "\??\C:\Windows\...".
// Adding a file or directory adds every directory on its path (and the volume).
// The volumes are write-protected: drivers can open and close, never create.
// Rules (ntsim/file_open.cpp):
//   - a name whose directories all exist but which itself does not: STATUS_OBJECT_NAME_NOT_FOUND;
//   - a missing directory on the way, or an unknown volume: STATUS_OBJECT_PATH_NOT_FOUND;
//   - a relative name without RootDirectory: STATUS_OBJECT_PATH_SYNTAX_BAD; an empty
//     component, "." or "..": STATUS_OBJECT_NAME_INVALID;
//   - a name outside "\??\" (such as "\Device\...") is not served: STATUS_OBJECT_PATH_NOT_FOUND.
#pragma once

#include <map>
#include <set>
#include <string>

#include <nt/host/kernel.h>

namespace ntsim::files {

void add_file(const std::u16string& path);
void add_directory(const std::u16string& path);

// Upcased "\??\X:\DIR\NAME" (a volume's root is "\??\X:"), or a failure status
// for a name that is not a well-formed absolute path of the namespace.
NTSTATUS canonical_path(const std::u16string& name, std::u16string* path);

// Per kernel, in the I/O manager's state (io_state.h).
struct Namespace {
    std::set<std::u16string> directories{u"\\??\\C:"}; // canonical paths
    std::set<std::u16string> files;
    std::multimap<std::u16string, PFILE_OBJECT> open;   // handles open on each path
};

} // namespace ntsim::files
