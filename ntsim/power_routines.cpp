// MmGetSystemRoutineAddress: the kernel routines drivers look up by name, each
// present from the Windows version that introduced it (the settable version of
// the simulated kernel decides).
#include <cstring>

#include "core.h"
#include "io_internal.h"
#include "pofx_host.h"
#include "power_internal.h"

namespace ntsim::power {

namespace {

// One row of the lookup table. MmGetSystemRoutineAddress compares the name, and routine_available
// judges the three version numbers.
struct Routine {
    const char16_t* name;
    PVOID address;
    ULONG major, minor, build;  // first version that has it
};

// Lets the compiler deduce each routine's own signature, so functions of different types fit one
// PVOID column; a function pointer does not convert to PVOID without the cast.
template <typename F>
PVOID address_of(F* f)
{
    return reinterpret_cast<PVOID>(f);
}

// A build of 0 admits every build of that major and minor version; the last row also needs build
// 18364.
const Routine kRoutines[] = {
    {u"IoSetStartIoAttributes", address_of(&IoSetStartIoAttributes), 5, 1, 0},
    {u"IoConnectInterruptEx", address_of(&IoConnectInterruptEx), 6, 0, 0},
    {u"IoDisconnectInterruptEx", address_of(&IoDisconnectInterruptEx), 6, 0, 0},
    {u"PoFxRegisterDevice", address_of(&PoFxRegisterDevice), 6, 2, 0},
    {u"PoFxStartDevicePowerManagement", address_of(&PoFxStartDevicePowerManagement), 6, 2, 0},
    {u"PoFxUnregisterDevice", address_of(&PoFxUnregisterDevice), 6, 2, 0},
    {u"PoFxActivateComponent", address_of(&PoFxActivateComponent), 6, 2, 0},
    {u"PoFxIdleComponent", address_of(&PoFxIdleComponent), 6, 2, 0},
    {u"PoFxSetComponentWake", address_of(&PoFxSetComponentWake), 6, 2, 0},
    {u"PoFxCompleteIdleState", address_of(&PoFxCompleteIdleState), 6, 2, 0},
    {u"PoFxCompleteIdleCondition", address_of(&PoFxCompleteIdleCondition), 6, 2, 0},
    {u"PoFxReportDevicePoweredOn", address_of(&PoFxReportDevicePoweredOn), 6, 2, 0},
    {u"PoFxCompleteDevicePowerNotRequired", address_of(&PoFxCompleteDevicePowerNotRequired), 6, 2, 0},
    {u"PoFxCompleteDirectedPowerDown", address_of(&PoFxCompleteDirectedPowerDown), 10, 0, 18364},
};

} // namespace

bool routine_available(ULONG major, ULONG minor, ULONG build)
{
    const Version& v = core().version;
    if (v.major != major)
        return v.major > major;
    if (v.minor != minor)
        return v.minor > minor;
    return v.build >= build;
}

} // namespace ntsim::power

using namespace ntsim;

extern "C" PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName)
{
    Call c = enter("MmGetSystemRoutineAddress");
    if (c.irql() != PASSIVE_LEVEL)
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not PASSIVE_LEVEL");
    if (!SystemRoutineName)
        return nullptr;
    const std::u16string name = io::from_unicode(SystemRoutineName);
    // The first row with exactly this name settles the answer. A routine too new for the simulated
    // version gives nullptr, just as an unknown name does, so a driver cannot tell the two apart.
    for (const auto& r : power::kRoutines)
        if (name == r.name)
            return power::routine_available(r.major, r.minor, r.build) ? r.address : nullptr;
    return nullptr;
}
