// Object manager: reference counts of kernel objects and the handle table.
// Other parts of ntsim (threads here; device and file objects, registry keys in
// the I/O manager) insert their objects; ObReferenceObject, ObDereferenceObject,
// ObReferenceObjectByHandle and ZwClose then work on them. An object or handle
// still present at the end of a test is reported as leaked.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nt/host/types.h>
#include <nt/host/ex.h>

// An object type: *PsThreadType and the like point at one.
struct _OBJECT_TYPE {
    const char* Name;
};

namespace ntsim {

class Verifier;

class ObjectTable {
public:
    explicit ObjectTable(Verifier& verifier) : verifier_(verifier) {}

    // Adds an object with one reference (its creator's). on_delete runs, outside
    // any lock, when the last reference goes.
    void insert(void* object, POBJECT_TYPE type, std::string name, std::function<void()> on_delete = {});
    bool contains(void* object) const;
    // A new handle to the object, holding a reference.
    HANDLE open_handle(void* object);
    NTSTATUS reference_by_handle(HANDLE handle, POBJECT_TYPE type, void** object);
    LONG_PTR reference(const char* call, void* object);
    LONG_PTR dereference(const char* call, void* object);
    NTSTATUS close(HANDLE handle);
    // One verifier failure per open handle and per live object; true when none.
    bool report_leaks(const std::string& when);

private:
    struct Entry {
        POBJECT_TYPE type;
        std::string name;
        LONG_PTR refs;
        std::function<void()> on_delete;
    };

    LONG_PTR release(std::unique_lock<std::mutex>& lock, std::map<void*, Entry>::iterator it);

    Verifier& verifier_;
    mutable std::mutex mutex_;
    std::map<void*, Entry> objects_;
    std::map<HANDLE, void*> handles_;
    uintptr_t next_handle_ = 0x80000004;  // kernel handles have the top bit set
};

} // namespace ntsim
