/*
 * Holds the one attached machine and swaps it for another, and keeps the record of which
 * interrupts each PDO was given. attach clears the tables of the other modules and the assignments
 * before it installs the new machine, so nothing recorded earlier carries over. The assignment map
 * has its own lock; the platform pointer has none.
 */
#include "hal_machine.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core.h"
#include "io_internal.h"
#include "pofx_host.h"
#include "power_host.h"

namespace ntsim::hal {

namespace {

hwsim::Platform* g_platform = nullptr;
std::mutex g_assign_lock;
std::map<PDEVICE_OBJECT, InterruptAssignment> g_assignments;

} // namespace

void attach(hwsim::Platform* platform)
{
    // The old machine loses its sink first, so it cannot deliver interrupts into tables being
    // cleared; the new one gets the sink only once they are empty.
    if (g_platform)
        g_platform->set_interrupt_sink(nullptr);
    io_space_reset();
    contiguous_reset();
    dma_reset();
    interrupts_reset();
    {
        std::lock_guard<std::mutex> guard(g_assign_lock);
        g_assignments.clear();
    }
    set_acpi_root(0);
    pofx::reset();
    power::reset();
    power::reset_power_settings();
    g_platform = platform;
    if (g_platform)
        g_platform->set_interrupt_sink(&interrupt_sink());
}

bool attached() { return g_platform != nullptr; }

hwsim::Platform& platform()
{
    if (!g_platform) {
        std::fprintf(stderr, "ntsim: hardware access without a simulated machine (ntsim::hal::attach)\n");
        std::abort();
    }
    return *g_platform;
}

PDRIVER_OBJECT caller_driver() { return io::current_driver(); }

size_t check_unload(PDRIVER_OBJECT driver)
{
    return io_space_check_unload(driver) + contiguous_check_unload(driver) + dma_check_unload(driver) +
           interrupts_check_unload(driver) + pofx::check_unload(driver);
}

void assign_interrupts(PDEVICE_OBJECT pdo, const InterruptAssignment* assignment)
{
    std::lock_guard<std::mutex> guard(g_assign_lock);
    if (assignment)
        g_assignments[pdo] = *assignment;
    else
        g_assignments.erase(pdo);
}

// Copies the record out under the lock, so the caller's copy stays usable after a later change.
// out is untouched when nothing is recorded.
bool assigned_interrupts(PDEVICE_OBJECT pdo, InterruptAssignment* out)
{
    std::lock_guard<std::mutex> guard(g_assign_lock);
    auto it = g_assignments.find(pdo);
    if (it == g_assignments.end())
        return false;
    *out = it->second;
    return true;
}

std::string hex64(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace ntsim::hal
