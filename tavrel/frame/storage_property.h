// IOCTL_STORAGE_QUERY_PROPERTY of a child: the adapter and device descriptors.
#pragma once

#include <nt/kernel.h>

NTSTATUS tav_ctrl_pdo_stor_query_property(PDEVICE_OBJECT child, PIRP irp);
