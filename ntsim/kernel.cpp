/*
 * Puts the public Kernel interface in front of a single Core, which holds the clock, the threads
 * and the tables. Construction publishes the Core through set_core, which is how the kernel
 * routines find it, and destruction withdraws it before freeing or parking it. The settings and
 * the thread queries take the Core lock here; other calls are forwarded as they are. HostWork
 * brackets a stretch of work on a simulated thread and tells that thread's Core when it begins and
 * ends.
 */
#include "kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core.h"

namespace ntsim {

namespace {
// Kernels whose threads stay parked forever (deadlock, livelock, a thread that
// never ended) are kept here, reachable, instead of being destroyed under them.
std::vector<Core*>& wrecked_kernels()
{
    // The vector is allocated and never deleted, so it outlives static destruction and keeps the
    // parked Cores reachable until the process ends.
    static std::vector<Core*>* kernels = new std::vector<Core*>;
    return *kernels;
}
}

Kernel::Kernel()
{
    if (core_or_null() != nullptr) {
        std::fprintf(stderr, "ntsim: only one simulated kernel may exist at a time\n");
        std::abort();
    }
    core_ = new Core;
    set_core(core_);
}

Kernel::~Kernel()
{
    // Lookups are cut off first, then the watchdog is stopped, and only then may the Core be
    // deleted, so that neither can reach freed memory.
    set_core(nullptr);
    core_->stop_watchdog();
    if (core_->must_leak())
        wrecked_kernels().push_back(core_);
    else
        delete core_;
}

HostWork::HostWork(const char* what) : thread_(current_thread())
{
    // Clearing thread_ also turns the destructor into a no-op, so the inner of two nested scopes
    // cannot end the outer one's work early.
    if (thread_ != nullptr && thread_->host_work != nullptr)
        thread_ = nullptr;  // the outer scope covers this one
    if (thread_ != nullptr)
        thread_->core.begin_host_work(thread_, what);
}

HostWork::~HostWork()
{
    if (thread_ != nullptr)
        thread_->core.end_host_work(thread_);
}

bool Kernel::run(std::function<void()> body) { return core_->run(std::move(body)); }

hwsim::Scheduler& Kernel::scheduler() { return core_->scheduler; }
Pool& Kernel::pool() { return core_->pool; }
Verifier& Kernel::verifier() { return core_->verifier; }
ObjectTable& Kernel::objects() { return core_->objects; }

std::string Kernel::debug_output() const { return core_->debug.text(); }
void Kernel::echo_debug_output(bool echo) { core_->debug.set_echo(echo); }

void Kernel::set_version(ULONG major, ULONG minor, ULONG build)
{
    std::lock_guard<std::mutex> lk(core_->lock);
    core_->version = Version{major, minor, build};
}

void Kernel::set_cpu_vendor(const char (&vendor)[13])
{
    std::lock_guard<std::mutex> lk(core_->lock);
    std::memcpy(core_->cpu_vendor, vendor, sizeof(core_->cpu_vendor));
}

void Kernel::set_system_time(LONGLONG system_time)
{
    std::lock_guard<std::mutex> lk(core_->lock);
    // The clock counts nanoseconds and system time 100 ns units. At now = 5000000 the boot time is
    // set 50000 units before system_time, so the given time applies to this moment and not to
    // boot.
    core_->boot_system_time = system_time - static_cast<LONGLONG>(core_->now / 100);
}

void Kernel::set_time_zone_bias(LONGLONG bias)
{
    std::lock_guard<std::mutex> lk(core_->lock);
    // In 100 ns units, subtracted from system time to get local time: one hour ahead of UTC is
    // -36000000000.
    core_->time_zone_bias = bias;
}

void Kernel::set_livelock_limit(std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> lk(core_->lock);
    core_->livelock_limit = limit;
}

void Kernel::set_livelock_calls(uint64_t calls)
{
    std::lock_guard<std::mutex> lk(core_->lock);
    core_->livelock_calls = calls;
}

uint64_t Kernel::now() const { return core_->now; }

std::string Kernel::describe_threads() const
{
    std::lock_guard<std::mutex> lk(core_->lock);
    return core_->describe_threads();
}

size_t Kernel::system_threads() const
{
    std::lock_guard<std::mutex> lk(core_->lock);
    return core_->system_threads();
}

void Kernel::queue_interrupt(KIRQL irql, std::function<void()> isr) { core_->queue_interrupt(irql, std::move(isr)); }

void Kernel::queue_work(std::function<void()> fn) { core_->queue_work(std::move(fn)); }

PKTHREAD Kernel::start_thread(const std::string& name, std::function<void()> fn)
{
    std::lock_guard<std::mutex> lk(core_->lock);
    // The exit check runs on the new thread once fn has returned, so current_thread() there is the
    // helper and not the caller of start_thread.
    return core_->start_thread(name, Thread::Kind::Helper, PASSIVE_LEVEL, [fn = std::move(fn)] {
        fn();
        Thread* self = current_thread();
        self->core.check_thread_exit(self, "thread");
    })->kthread();
}

} // namespace ntsim
