// The failure plan of the I/O manager's allocations (io_failures.h): one
// countdown and one "from now on" switch per routine.
#include "io_failures.h"

#include "io_state.h"

namespace ntsim::io {

namespace {

// Decides for each kind of allocation whether the current call is to fail, following a plan kept
// in the shared I/O state. routine returns a reference into that state, so its callers hold
// table_lock while using it.
FailurePlan::Routine& routine(Allocation what)
{
    return state().failures.routines[static_cast<size_t>(what)];
}

} // namespace

void fail_nth(Allocation what, unsigned n)
{
    std::lock_guard<std::mutex> lock(table_lock());
    routine(what).countdown = n;
}

void fail_all(Allocation what)
{
    std::lock_guard<std::mutex> lock(table_lock());
    routine(what).always = true;
}

void stop_failing()
{
    std::lock_guard<std::mutex> lock(table_lock());
    for (auto& r : state().failures.routines) {
        r.countdown = 0;
        r.always = false;
    }
}

size_t injected_failures(Allocation what)
{
    std::lock_guard<std::mutex> lock(table_lock());
    return routine(what).injected;
}

bool inject_failure(Allocation what)
{
    if (in_kernel_request())
        return false;
    std::lock_guard<std::mutex> lock(table_lock());
    FailurePlan::Routine& r = routine(what);
    bool fail = r.always;
    // After fail_nth with 2, the first call lowers the countdown to 1 and passes; the second
    // reaches 0 and fails. Zero means no rule.
    if (r.countdown && --r.countdown == 0)
        fail = true;
    if (fail)
        r.injected++;
    return fail;
}

} // namespace ntsim::io
