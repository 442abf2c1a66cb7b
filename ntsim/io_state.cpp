/*
 * Holds the I/O manager's state for the running kernel and the small helpers used around it. The
 * state is built on first use, replaced when the core changes, and dropped when its kernel ends,
 * all under one table lock. Which driver is running is tracked apart from that, per thread, by
 * scopes that save and restore the previous value. The remaining helpers map access masks and
 * convert strings.
 */
#include "io_state.h"

#include <sys/mman.h>

#include "core.h"

namespace ntsim::io {

namespace {

Core* g_kernel = nullptr;
std::unique_ptr<IoState> g_state;
thread_local PDRIVER_OBJECT t_driver = nullptr;
thread_local bool t_kernel_request = false;

// The caller holds table_lock(). MDLs, work items and user mappings are held as raw pointers that
// destroying the containers would not release, so they are freed before the reset.
void drop_state()
{
    if (!g_state)
        return;
    g_state->irps.clear();
    for (PMDL mdl : g_state->mdls)
        ::operator delete(mdl);
    for (auto& [item, record] : g_state->work_items)
        delete item;
    for (auto& [base, range] : g_state->user_memory)
        munmap(range.mapping, range.mapping_size);
    g_state.reset();
}

} // namespace

std::mutex& table_lock()
{
    // This mutex is not recursive: state() and drop_state() rely on the caller's lock and must not
    // take it themselves.
    static std::mutex lock;
    return lock;
}

IoState& state()
{
    Core* k = core_or_null();
    if (!g_state || k != g_kernel) {
        drop_state();
        g_state = std::make_unique<IoState>();
        g_kernel = k;
    }
    return *g_state;
}

void kernel_ends(Core* kernel)
{
    std::lock_guard<std::mutex> lock(table_lock());
    // Dropping the state here also covers a later core allocated at the same address, which the
    // pointer comparison in state() could not tell apart.
    if (kernel == g_kernel) {
        drop_state();
        g_kernel = nullptr;
    }
}

void violation(const char* call, const std::string& message)
{
    core().fail(call, message);
}

PDRIVER_OBJECT current_driver()
{
    return t_driver;
}

bool in_kernel_request()
{
    return t_kernel_request;
}

// Scopes nest: each one restores what it found, so a driver calling into another gets its own
// identity back. A null driver marks the work as the kernel's own.
DriverScope::DriverScope(PDRIVER_OBJECT driver) : saved_(t_driver), saved_kernel_(t_kernel_request)
{
    t_driver = driver;
    t_kernel_request = driver == nullptr;
}

DriverScope::DriverScope(PDRIVER_OBJECT driver, bool kernel_request)
    : saved_(t_driver), saved_kernel_(t_kernel_request)
{
    t_driver = driver;
    t_kernel_request = kernel_request;
}

DriverScope::~DriverScope()
{
    t_driver = saved_;
    t_kernel_request = saved_kernel_;
}

ACCESS_MASK map_generic(ACCESS_MASK access, const GenericMapping& mapping)
{
    constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;
    const std::pair<ACCESS_MASK, ACCESS_MASK> rights[] = {{GENERIC_READ, mapping.read},
                                                          {GENERIC_WRITE, mapping.write},
                                                          {GENERIC_EXECUTE, mapping.execute},
                                                          {GENERIC_ALL, mapping.all},
                                                          {kMaximumAllowed, mapping.maximum}};
    ACCESS_MASK mapped = access;
    for (const auto& [generic, specific] : rights)
        if (access & generic)
            mapped = (mapped & ~generic) | specific;
    return mapped;
}

std::u16string from_unicode(PCUNICODE_STRING s)
{
    if (!s || !s->Buffer)
        return {};
    // Length counts bytes and the buffer need not be terminated, so the size is given explicitly.
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string upcase(std::u16string s)
{
    // Only ASCII letters are folded; other characters keep their case and so compare as different
    // names.
    for (auto& c : s)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return s;
}

std::string narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

NTSTATUS make_pool_string(const std::u16string& text, PUNICODE_STRING out)
{
    size_t bytes = text.size() * sizeof(WCHAR);
    // The terminator counts towards the limit: 32766 characters need 65534 bytes and fit, one more
    // does not. On failure `out` is left untouched; on success the caller owns the pool buffer.
    if (bytes + sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES)
        return STATUS_NAME_TOO_LONG;
    auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), NT_TAG("IoNm")));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(bytes);
    out->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

} // namespace ntsim::io
