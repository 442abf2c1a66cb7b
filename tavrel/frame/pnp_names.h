// Names of Plug and Play minor functions for traces.
#pragma once

#include <nt/kernel.h>

// IRP_MN_ names of 0x00 to 0x18, "Undefined" for 0x0E, "UNKNOW" above 0x18.
PCSTR tav_pnp_minor_name(UCHAR minor);
// BusQueryDeviceID to BusQueryContainerID, "UNKNOW IdType" for any other.
PCSTR tav_bus_query_id_name(BUS_QUERY_ID_TYPE type);
// BusRelations to TargetDeviceRelation; NULL for any other type.
PCSTR tav_relation_name(DEVICE_RELATION_TYPE type);
