// Names of Plug and Play minor functions.
#include "pnp_names.h"

namespace {

// Turns Plug and Play codes into text for traces: each table is indexed directly by the code, its
// length is tied to the code's range at compile time, and each lookup checks the range before it
// indexes.
constexpr PCSTR minor_names[] = {
    "IRP_MN_START_DEVICE",
    "IRP_MN_QUERY_REMOVE_DEVICE",
    "IRP_MN_REMOVE_DEVICE",
    "IRP_MN_CANCEL_REMOVE_DEVICE",
    "IRP_MN_STOP_DEVICE",
    "IRP_MN_QUERY_STOP_DEVICE",
    "IRP_MN_CANCEL_STOP_DEVICE",
    "IRP_MN_QUERY_DEVICE_RELATIONS",
    "IRP_MN_QUERY_INTERFACE",
    "IRP_MN_QUERY_CAPABILITIES",
    "IRP_MN_QUERY_RESOURCES",
    "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
    "IRP_MN_QUERY_DEVICE_TEXT",
    "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
    "Undefined",
    "IRP_MN_READ_CONFIG",
    "IRP_MN_WRITE_CONFIG",
    "IRP_MN_EJECT",
    "IRP_MN_SET_LOCK",
    "IRP_MN_QUERY_ID",
    "IRP_MN_QUERY_PNP_DEVICE_STATE",
    "IRP_MN_QUERY_BUS_INFORMATION",
    "IRP_MN_DEVICE_USAGE_NOTIFICATION",
    "IRP_MN_SURPRISE_REMOVAL",
    "IRP_MN_QUERY_LEGACY_BUS_INFORMATION",
};
// An entry's position is its code, so "Undefined" must keep slot 0x0E; without it
// IRP_MN_READ_CONFIG would move from 0x0F to 0x0E. The check catches a lost entry, not two swapped
// ones.
static_assert(ARRAYSIZE(minor_names) == 0x19, "one name per minor function 0x00 to 0x18");

constexpr PCSTR id_type_names[] = {
    "BusQueryDeviceID",   "BusQueryHardwareIDs",        "BusQueryCompatibleIDs",
    "BusQueryInstanceID", "BusQueryDeviceSerialNumber", "BusQueryContainerID",
};
static_assert(ARRAYSIZE(id_type_names) == BusQueryContainerID + 1, "one name per identifier type");

constexpr PCSTR relation_names[] = {
    "BusRelations", "EjectionRelations", "PowerRelations", "RemovalRelations", "TargetDeviceRelation",
};
static_assert(ARRAYSIZE(relation_names) == TargetDeviceRelation + 1, "one name per relation type");

} // namespace

PCSTR tav_pnp_minor_name(UCHAR minor)
{
    return minor < ARRAYSIZE(minor_names) ? minor_names[minor] : "UNKNOW";
}

PCSTR tav_bus_query_id_name(BUS_QUERY_ID_TYPE type)
{
    // The cast to ULONG turns a negative value into a large one, so a single comparison rejects
    // both ends.
    return ULONG(type) < ARRAYSIZE(id_type_names) ? id_type_names[type] : "UNKNOW IdType";
}

PCSTR tav_relation_name(DEVICE_RELATION_TYPE type)
{
    // Test the result before printing it with %s; query_relations uses the NULL to trace the
    // number instead.
    return ULONG(type) < ARRAYSIZE(relation_names) ? relation_names[type] : NULL;
}
