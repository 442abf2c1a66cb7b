// The PCI bus driver's interfaces to the reader, its identity from the configuration
// header, and the runtime-D3 (D3cold) setting. PASSIVE_LEVEL, one device at a time.
#pragma once

#include <nt/kernel.h>

#include "../frame/device_ext.h"

// Queries the standard bus interface into fdx->BusInterface and, on Windows 8 or later,
// the D3cold interface into fdx->D3ColdInterface with the deepest state the reader can
// wake from in S0. The first failure is the result.
NTSTATUS tav_pcie_init_bus_interface(fdx* fdx);

// IRP_MN_QUERY_INTERFACE to the top of the reader's stack for one interface.
NTSTATUS tav_get_pci_bus_interface_standard(PDEVICE_OBJECT device, PBUS_INTERFACE_STANDARD bus_interface);
NTSTATUS tav_pcie_get_d3cold_support_interface(PDEVICE_OBJECT device, PD3COLD_SUPPORT_INTERFACE d3cold_interface);

// Asks GetIdleWakeInfo for S0 and sets DeepestWakeableDstate and D3ColdSupported.
NTSTATUS tav_get_d3cold_capability_from_system(fdx* fdx);

// Reads the 256-byte configuration header and keeps the reader's identity;
// STATUS_INVALID_DEVICE_REQUEST when the bus driver returns fewer bytes.
NTSTATUS tav_pcie_get_dev_info(fdx* fdx);

// Tells the bus driver whether the reader may enter D3cold, by rtd3_mode (called at every start).
NTSTATUS tav_config_rtd3(fdx* fdx);

// Releases the interfaces taken by tav_pcie_init_bus_interface (at removal).
void tav_pcie_release_bus_interfaces(fdx* fdx);
