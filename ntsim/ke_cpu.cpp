// The processor's identification: CPUID leaf 0 names the simulated processor's vendor
// (Kernel::set_cpu_vendor); every other leaf answers zeros.
#include <cstring>

#include "core.h"

using namespace ntsim;

void __cpuid(int CPUInfo[4], int InfoType)
{
    std::memset(CPUInfo, 0, 4 * sizeof(int));
    if (InfoType != 0)
        return;
    std::lock_guard<std::mutex> lk(core().lock);
    const char* v = core().cpu_vendor;
    CPUInfo[0] = 1; // the highest standard leaf
    std::memcpy(&CPUInfo[1], v, 4);     // EBX
    std::memcpy(&CPUInfo[3], v + 4, 4); // EDX
    std::memcpy(&CPUInfo[2], v + 8, 4); // ECX
}
