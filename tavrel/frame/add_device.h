// AddDevice of the reader's PCI function, and the Windows version level it records.
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

NTSTATUS NTAPI tav_adddevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pci_pdo);

// 0 Windows 10, 1 8.1, 2 8, 3 7, 4 Server 2008, 5 Vista, 6 Server 2003, 7 XP, 8 2000,
// 11 anything older: a smaller level is a newer system.
LONG tav_get_os_level();
constexpr LONG TAV_OS_LEVEL_WIN10 = 0;
