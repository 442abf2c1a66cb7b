// The PCI bus driver's record of a function it made a PDO for, shared by its
// PnP side (pnp_pci_*) and its power side (power_pci.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hal_machine.h"

namespace ntsim::pnp {

struct PciFunction {
    uint32_t bdf = 0;
    bool missing = false;            // the machine no longer has it
    bool started = false;
    unsigned messages = 0;           // message interrupts granted at start
    bool has_line = false;
    unsigned line = 0;
    std::vector<uint32_t> saved;     // configuration dwords kept for D3cold (offset / 4)
    bool d3cold_allowed = false;     // the function driver's SetD3ColdSupport
    bool main_power_off = false;
    bool last_was_d3cold = false;
    DEVICE_POWER_STATE dstate = PowerDeviceD0;
    PIRP wait_wake = nullptr;
    LONG interface_references = 0;
};

// Records live until the PDO is deleted and are read and changed only under the
// bus driver's lock, so requests of one function running on several threads (a
// power request, a wait-wake cancel, a PME) never see or leave half a change.
// A copy of the record of a PCI PDO; false for other devices.
bool pci_record(PDEVICE_OBJECT pdo, PciFunction* out);
// Runs `change` on the record under the lock; false (and nothing run) for other
// devices. `change` neither calls drivers nor touches the machine.
bool pci_update(PDEVICE_OBJECT pdo, const std::function<void(PciFunction&)>& change);
PDEVICE_OBJECT pci_pdo_of_bdf(uint32_t bdf);

// Configuration space of a function through the bus driver's path.
uint32_t cfg_read(uint32_t bdf, uint16_t offset, unsigned size);
void cfg_write(uint32_t bdf, uint16_t offset, unsigned size, uint32_t value);
// Offset of a capability in the classic list, 0 when absent.
uint8_t find_capability(uint32_t bdf, uint8_t id);

// Saves (at start) and restores (after main power returns) BARs, command,
// interrupt line, the MSI registers and the link power set-up: the PCI Express
// capability's Device Control, Link Control, Device Control 2 and Link Control 2,
// the LTR latencies and the L1 PM substates controls.
std::vector<uint32_t> save_config(uint32_t bdf);
void restore_config(uint32_t bdf, const std::vector<uint32_t>& saved);
// LTR set up along the path from the root port to the function at its start,
// when the firmware handed LTR to the operating system and every port on the
// path supports it (pnp_pci_ltr.cpp).
void enable_ltr_on_path(uint32_t bdf);
// Programs MSI (messages > 0) or turns it off; sets the command register for decoding and bus mastering.
void enable_function(uint32_t bdf, unsigned messages);
void disable_function(uint32_t bdf);

// Answers of the PDO.
PIO_RESOURCE_REQUIREMENTS_LIST build_requirements(uint32_t bdf);
NTSTATUS pci_power(PDEVICE_OBJECT pdo, PIRP irp);
// Arms (PME_En set, PME_Status cleared) or disarms the function's wake.
void arm_pme(uint32_t bdf, bool on);
// The D3cold support interface handed out by QUERY_INTERFACE.
void fill_d3cold_interface(PDEVICE_OBJECT pdo, PD3COLD_SUPPORT_INTERFACE out);

// A DEVICE_RELATIONS from pool listing `objects`, each referenced for the receiver.
NTSTATUS pci_relations(const std::vector<PDEVICE_OBJECT>& objects, ULONG_PTR* information);
// IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG on the function at `bdf`.
NTSTATUS pci_config_request(uint32_t bdf, const IO_STACK_LOCATION& sp, ULONG_PTR* information);
// What every PCI PDO (function or bridge) answers: TargetDeviceRelation with
// itself and configuration requests; other requests keep the status they carry.
NTSTATUS pdo_common(PDEVICE_OBJECT pdo, uint32_t bdf, PIRP irp);
// The PDOs of the functions present on a bus.
std::vector<PDEVICE_OBJECT> pci_pdos_on_bus(unsigned bus);
// The instance path of the function at `bdf` (device ID \ instance ID).
std::u16string pci_instance_path(uint32_t bdf);
// Bus number, address and location text of a PCI PDO.
void set_location_properties(PDEVICE_OBJECT pdo, uint32_t bdf);

// The bridges' stacks (pnp_pci_bridge.cpp): the bus driver's PDO for each
// bridge and its own function device above it.
void pci_create_bridges();
void pci_delete_bridges();
bool is_bridge_device(PDEVICE_OBJECT device);
NTSTATUS bridge_pnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS bridge_power(PDEVICE_OBJECT device, PIRP irp);

} // namespace ntsim::pnp
