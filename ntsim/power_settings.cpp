// Power-setting notices: drivers register for a setting (the console display
// state is the one modelled); a test changes the display state and every
// registration for it hears the new value at once, at PASSIVE_LEVEL, in the
// order of registration. Registration reports the current value first, as
// Windows does.
#include <cstring>
#include <list>
#include <vector>
#include <mutex>

#include "core.h"
#include "power_host.h"

namespace ntsim::power {

namespace {

// {6fe69556-704a-47a0-8f24-c28d936fda47}
constexpr GUID kConsoleDisplayState = {0x6fe69556, 0x704a, 0x47a0, {0x8f, 0x24, 0xc2, 0x8d, 0x93, 0x6f, 0xda, 0x47}};

// The address of the list element holding this record is the handle the driver gets back.
struct Registration {
    GUID setting;
    PPOWER_SETTING_CALLBACK callback;
    PVOID context;
};

// Guards the list and the display state. It is not recursive, so callbacks run with it released;
// otherwise one that registers or unregisters would deadlock.
std::mutex g_lock;
// A std::list because its elements keep their addresses while others are added or erased, which
// the handles depend on.
std::list<Registration> g_registrations;
ULONG g_display_state = 1; // on

bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

// Stores the state and copies the matching registrations under the lock, then calls the copies
// without it. The old state is not compared, so setting the same value again notifies everyone
// again.
void set_display_state(bool on)
{
    std::vector<Registration> told;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_display_state = on ? 1 : 0;
        for (const Registration& r : g_registrations)
            if (same(r.setting, kConsoleDisplayState))
                told.push_back(r);
    }
    for (const Registration& r : told) {
        // A fresh variable for each call, so a callback that writes through its pointer cannot
        // change what the next one reads.
        ULONG value = on ? 1 : 0;
        r.callback(&r.setting, &value, sizeof value, r.context);
    }
}

size_t power_setting_registrations()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_registrations.size();
}

// Drops the registrations without calling them; handles given out earlier are invalid afterwards.
void reset_power_settings()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_registrations.clear();
    g_display_state = 1;
}

} // namespace ntsim::power

using namespace ntsim;

// A registration for another setting is stored and counted, but its callback is not called. For
// the display state, the handle is written before the first callback, so the callback can already
// use it. The value is read under the same lock as the insertion, and the callback's own status is
// ignored.
extern "C" NTSTATUS NTAPI PoRegisterPowerSettingCallback(PDEVICE_OBJECT, LPCGUID SettingGuid,
                                                         PPOWER_SETTING_CALLBACK Callback, PVOID Context, PVOID* Handle)
{
    Call c = enter("PoRegisterPowerSettingCallback");
    if (c.irql() != PASSIVE_LEVEL)
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not PASSIVE_LEVEL");
    if (!SettingGuid || !Callback || !Handle)
        return STATUS_INVALID_PARAMETER;
    power::Registration* r;
    ULONG value;
    {
        std::lock_guard<std::mutex> guard(power::g_lock);
        power::g_registrations.push_back({*SettingGuid, Callback, Context});
        r = &power::g_registrations.back();
        value = power::g_display_state;
    }
    *Handle = r;
    if (power::same(*SettingGuid, power::kConsoleDisplayState))
        Callback(SettingGuid, &value, sizeof value, Context);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI PoUnregisterPowerSettingCallback(PVOID Handle)
{
    Call c = enter("PoUnregisterPowerSettingCallback");
    std::lock_guard<std::mutex> guard(power::g_lock);
    for (auto it = power::g_registrations.begin(); it != power::g_registrations.end(); ++it) {
        // Handles are compared as addresses and not dereferenced, so a null or stale one is not
        // read through.
        if (&*it == Handle) {
            power::g_registrations.erase(it);
            return STATUS_SUCCESS;
        }
    }
    c.fail("unregisters a handle that is not registered");
    return STATUS_INVALID_PARAMETER;
}
