// ZwPowerInformation: the power manager's answers about the platform. Only the
// platform information (the always-on-always-connected flag) is modelled; any other
// level is refused as the kernel refuses an unknown one.
#include <atomic>

#include "core.h"
#include "power_host.h"

namespace ntsim::power {

namespace {
std::atomic<bool> g_platform_aoac{true};
} // namespace

void set_platform_aoac(bool aoac) { g_platform_aoac = aoac; }

} // namespace ntsim::power

using namespace ntsim;

extern "C" NTSTATUS NTAPI ZwPowerInformation(POWER_INFORMATION_LEVEL InformationLevel, PVOID InputBuffer,
                                             ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength)
{
    Call c = enter("ZwPowerInformation");
    if (c.irql() != PASSIVE_LEVEL)
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not PASSIVE_LEVEL");
    if (InformationLevel != PlatformInformation)
        return STATUS_INVALID_PARAMETER;
    if (InputBuffer != nullptr || InputBufferLength != 0)
        return STATUS_INVALID_PARAMETER;
    if (OutputBuffer == nullptr || OutputBufferLength < sizeof(BOOLEAN))
        return STATUS_BUFFER_TOO_SMALL;
    *static_cast<BOOLEAN*>(OutputBuffer) = power::g_platform_aoac ? TRUE : FALSE;
    return STATUS_SUCCESS;
}
