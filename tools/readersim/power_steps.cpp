// The power commands, the same for every driver: a system sleep and wake, and virtual
// time without requests; device_power_text is each driver's (power_commands.cpp for
// Tavrel, orlune/pq_power_commands.cpp for Orlune).
#include <ntsim/power_host.h>

#include "power_commands.h"
#include "session.h"

namespace readersim {

bool sleep_and_wake(CommandContext& c, const Command&)
{
    if (ntsim::power::set_system_state(PowerSystemSleeping3) != STATUS_SUCCESS) {
        *c.error = "sleep: the system could not enter S3";
        return false;
    }
    c.out << "system in S3, reader in " << device_power_text(c.session) << "\n";
    if (ntsim::power::set_system_state(PowerSystemWorking) != STATUS_SUCCESS) {
        *c.error = "sleep: the system could not return to S0";
        return false;
    }
    // A driver may finish its power-up after the system is back (Orlune
    // re-initialises the card in its own thread): the card is ready first.
    std::string why;
    if (c.session.card_inserted() && !c.session.wait_ready(&why)) {
        *c.error = "sleep: after the wake " + why;
        return false;
    }
    c.out << "system in S0, reader in " << device_power_text(c.session) << "\n";
    return true;
}

bool idle(CommandContext& c, const Command& cmd)
{
    const uint64_t seconds = cmd.count; // checked with the command line
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(seconds) * 10000000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    c.out << "idle " << seconds << " s, reader in " << device_power_text(c.session) << "\n";
    return true;
}

} // namespace readersim
