// Names of power states and power minor functions for traces, and the chips with power
// steps of their own.
#include <ids/kc_chips.h>

#include "power.h"

// The value is the index, so the table must keep the order of SYSTEM_POWER_STATE: 4 gives
// PowerSystemSleeping3, while -1 or 8 gives the fallback text. The result is never NULL and can go
// straight to %s.
PCSTR tav_system_power_name(LONG state)
{
    static const PCSTR names[] = {"PowerSystemUnspecified", "PowerSystemWorking", "PowerSystemSleeping1",
                                  "PowerSystemSleeping2",   "PowerSystemSleeping3", "PowerSystemHibernate",
                                  "PowerSystemShutdown",    "PowerSystemMaximum"};
    return state >= 0 && state < LONG(sizeof(names) / sizeof(names[0])) ? names[state] : "illegal system power";
}

// Indexed like the system table; D0 is 1 here, so 4 is PowerDeviceD3 and 6 is out of range.
PCSTR tav_device_power_name(LONG state)
{
    static const PCSTR names[] = {"PowerDeviceUnspecified", "PowerDeviceD0", "PowerDeviceD1",
                                  "PowerDeviceD2",          "PowerDeviceD3", "PowerDeviceMaximum"};
    return state >= 0 && state < LONG(sizeof(names) / sizeof(names[0])) ? names[state] : "illegal device power";
}

PCSTR tav_power_minor_name(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_WAIT_WAKE:
        return "IRP_MN_WAIT_WAKE";
    case IRP_MN_POWER_SEQUENCE:
        return "IRP_MN_POWER_SEQUENCE";
    case IRP_MN_SET_POWER:
        return "IRP_MN_SET_POWER";
    case IRP_MN_QUERY_POWER:
        return "IRP_MN_QUERY_POWER";
    default:
        return "illegal power MN";
    }
}

// Tested for the settling delay after power-up and for the QueryPowerReceived mark.
bool tav_kc61_family(const fdx* fdx)
{
    return fdx->DeviceID == ids::KC61_DEVICE_ID || fdx->DeviceID == ids::KC61B_DEVICE_ID;
}
