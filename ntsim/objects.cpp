/*
 * Keeps a reference count for each inserted kernel object and maps handle values to those objects,
 * both under one mutex. An object enters with a count of 1, opening a handle or taking a reference
 * raises it, and closing or dereferencing lowers it through the same release step, which drops the
 * entry at zero. Verifier failures and delete callbacks run after the mutex is freed, so they may
 * call back into the table.
 */
#include "objects.h"

#include <cstdio>

#include "verifier.h"

namespace ntsim {

namespace {
std::string describe(void* object, const std::string& name)
{
    // Only the address is formatted, so a pointer to an object already gone can be described too.
    char text[48];
    std::snprintf(text, sizeof text, "%p", object);
    return name + " at " + text;
}
}

void ObjectTable::insert(void* object, POBJECT_TYPE type, std::string name, std::function<void()> on_delete)
{
    std::lock_guard<std::mutex> lock(mutex_);
    objects_[object] = Entry{type, std::move(name), 1, std::move(on_delete)};
}

bool ObjectTable::contains(void* object) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.count(object) != 0;
}

HANDLE ObjectTable::open_handle(void* object)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end())
        return nullptr;
    it->second.refs++;
    HANDLE h = reinterpret_cast<HANDLE>(next_handle_);
    // Closing gives no number back: the first handle is 0x80000004, the next 0x80000008, even if
    // the first was closed in between.
    next_handle_ += 4;
    handles_[h] = object;
    return h;
}

NTSTATUS ObjectTable::reference_by_handle(HANDLE handle, POBJECT_TYPE type, void** object)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto h = handles_.find(handle);
    if (h == handles_.end())
        return STATUS_INVALID_HANDLE;
    auto it = objects_.find(h->second);
    if (type != nullptr && it->second.type != type)
        return STATUS_OBJECT_TYPE_MISMATCH;
    it->second.refs++;
    *object = it->first;
    return STATUS_SUCCESS;
}

LONG_PTR ObjectTable::reference(const char* call, void* object)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end()) {
        lock.unlock();
        verifier_.fail(call, describe(object, "object") + " is not a live kernel object");
        return 0;
    }
    return ++it->second.refs;
}

// The caller holds `lock`; at zero it comes back unlocked and `it` is no longer valid, otherwise
// the lock is still held.
LONG_PTR ObjectTable::release(std::unique_lock<std::mutex>& lock, std::map<void*, Entry>::iterator it)
{
    const LONG_PTR refs = --it->second.refs;
    if (refs == 0) {
        // Moved out first because the erase destroys the entry; the callback then runs when the
        // table no longer knows the object.
        auto on_delete = std::move(it->second.on_delete);
        objects_.erase(it);
        lock.unlock();
        if (on_delete)
            on_delete();
    }
    return refs;
}

LONG_PTR ObjectTable::dereference(const char* call, void* object)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end()) {
        lock.unlock();
        verifier_.fail(call, describe(object, "object") + " is not a live kernel object (dereferenced too often?)");
        // The last valid dereference returns 0 as well; only the verifier failure tells the two
        // apart.
        return 0;
    }
    return release(lock, it);
}

NTSTATUS ObjectTable::close(HANDLE handle)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto h = handles_.find(handle);
    if (h == handles_.end())
        return STATUS_INVALID_HANDLE;
    auto it = objects_.find(h->second);
    // The handle goes before the release, so a delete callback can't find it any more.
    handles_.erase(h);
    release(lock, it);
    return STATUS_SUCCESS;
}

bool ObjectTable::report_leaks(const std::string& when)
{
    std::vector<std::string> leaks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An object created once and opened once gives two failures: its handle, and the object
        // with 2 references.
        for (const auto& [handle, object] : handles_)
            leaks.push_back("a handle to " + describe(object, objects_.at(object).name) + " is still open " + when);
        for (const auto& [object, entry] : objects_)
            leaks.push_back(describe(object, entry.name) + " still has " + std::to_string(entry.refs) +
                            " reference(s) " + when);
    }
    for (const auto& text : leaks)
        verifier_.fail("objects", text);
    return leaks.empty();
}

} // namespace ntsim
