// What the I/O manager's files share inside ntsim: the verifier hook, the driver
// whose code is running, and the bookkeeping kept beside driver and device objects.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nt/host/kernel.h>
#include <nt/common.h>

namespace ntsim::io {

// Reports a misuse detected by the routine `call` through the kernel verifier.
void violation(const char* call, const std::string& message);

// The driver whose code runs on this thread (set around every call into a driver).
PDRIVER_OBJECT current_driver();
// True inside DriverScope(nullptr): the kernel works for itself (a user, Plug and
// Play or power request), so what it allocates is charged to no driver and
// injected failures (io_failures.h) do not apply.
bool in_kernel_request();

class DriverScope {
public:
    explicit DriverScope(PDRIVER_OBJECT driver);
    // The platform's own driver building what exists before any driver under
    // test runs (the bridges' stacks): charged to `driver`, no injected failures.
    DriverScope(PDRIVER_OBJECT driver, bool kernel_request);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    PDRIVER_OBJECT saved_;
    bool saved_kernel_;
};

// What the generic rights of an object type stand for, and what MAXIMUM_ALLOWED grants.
struct GenericMapping {
    ACCESS_MASK read, write, execute, all, maximum;
};
// `access` with its generic rights and MAXIMUM_ALLOWED replaced by the type's own.
ACCESS_MASK map_generic(ACCESS_MASK access, const GenericMapping& mapping);

// Lock for the I/O manager's own tables (never held while driver code runs).
std::mutex& table_lock();

// Blocks until no work item of `driver` is queued or running (io_work_item.cpp).
void wait_for_work_items(PDRIVER_OBJECT driver);

// Wide-string helpers.
std::u16string from_unicode(PCUNICODE_STRING s);
std::u16string upcase(std::u16string s);
std::string narrow(const std::u16string& s);

// Allocates a counted string from paged pool holding `text` (the caller frees it
// with RtlFreeUnicodeString).
NTSTATUS make_pool_string(const std::u16string& text, PUNICODE_STRING out);

} // namespace ntsim::io
