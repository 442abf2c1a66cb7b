#include "thread.h"

#include <pthread.h>
#include <sched.h>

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
