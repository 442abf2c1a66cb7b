#include "thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ntsim {

namespace {
thread_local Thread* tls_thread = nullptr;
}

Thread::Thread(Core& core_, std::string name_, Kind kind_, KIRQL base, uint32_t id_)
    : core(core_), name(std::move(name_)), kind(kind_), id(id_), irql(base), base_irql(base)
{
    object.Tcb.Header.Type = ThreadObject;
    object.Tcb.Header.Size = sizeof(_KTHREAD) / sizeof(LONG);
    object.Tcb.Header.SignalState = 0;
    object.Tcb.Header.WaitListHead.Flink = object.Tcb.Header.WaitListHead.Blink = &object.Tcb.Header.WaitListHead;
    object.Tcb.Sim = this;
}

uint64_t Thread::cpu_ns() const
{
    timespec ts{};
    if (!cpu_clock_known.load(std::memory_order_acquire) || clock_gettime(cpu_clock, &ts) != 0)
        return 0;
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

Thread* current_thread() { return tls_thread; }
void set_current_thread(Thread* t) { tls_thread = t; }

// released_: 1 released, 0 not, -1 not and the owner asleep on it (only then does
// release() need the system call that wakes it).
void HandOver::acquire()
{
    // The thread handed the processor to shares this host processor: yielding lets it
    // run at once, and when it hands the processor back within that turn, neither
    // thread sleeps. (One turn: more cost a thread that waits long more than they save.)
    for (int turn = 0; turn < kYields; turn++) {
        int seen = 1;
        if (released_.compare_exchange_strong(seen, 0, std::memory_order_acquire))
            return;
        sched_yield();
    }
    for (;;) {
        int seen = 1;
        if (released_.compare_exchange_strong(seen, 0, std::memory_order_acquire))
            return;
        if (seen == 0 && !released_.compare_exchange_strong(seen, -1, std::memory_order_relaxed))
            continue;
        syscall(SYS_futex, reinterpret_cast<int*>(&released_), FUTEX_WAIT_PRIVATE, -1, nullptr, nullptr, 0);
    }
}

void HandOver::release()
{
    if (released_.exchange(1, std::memory_order_release) == -1)
        syscall(SYS_futex, reinterpret_cast<int*>(&released_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int current_host_cpu() { return sched_getcpu(); }

void pin_to_host_cpu(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

const char* irql_name(KIRQL irql)
{
    switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    case HIGH_LEVEL: return "HIGH_LEVEL";
    default: return "DIRQL";
    }
}

} // namespace ntsim
