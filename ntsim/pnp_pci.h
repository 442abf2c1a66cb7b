// The PCI bus driver's record of a function it made a PDO for, shared by its
// PnP side (pnp_pci_*) and its power side (power_pci.cpp).
#pragma once

#include <cstdint>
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

// The record of a PCI PDO (nullptr for other devices). Records live until the PDO is deleted.
PciFunction* pci_function(PDEVICE_OBJECT pdo);
PDEVICE_OBJECT pci_pdo_of_bdf(uint32_t bdf);
std::mutex& pci_lock();

// Configuration space of a function through the bus driver's path.
uint32_t cfg_read(uint32_t bdf, uint16_t offset, unsigned size);
void cfg_write(uint32_t bdf, uint16_t offset, unsigned size, uint32_t value);
// Offset of a capability in the classic list, 0 when absent.
uint8_t find_capability(uint32_t bdf, uint8_t id);

// Saves (at start) and restores (after main power returns) BARs, command,
// interrupt line and the MSI registers.
void save_config(PciFunction& f);
void restore_config(const PciFunction& f);
// Programs MSI (messages > 0) or turns it off; sets the command register for decoding and bus mastering.
void enable_function(const PciFunction& f);
void disable_function(const PciFunction& f);

// Answers of the PDO.
PIO_RESOURCE_REQUIREMENTS_LIST build_requirements(uint32_t bdf);
NTSTATUS pci_power(PDEVICE_OBJECT pdo, PIRP irp);
// Arms (PME_En set, PME_Status cleared) or disarms the function's wake.
void arm_pme(uint32_t bdf, bool on);
// The D3cold support interface handed out by QUERY_INTERFACE.
void fill_d3cold_interface(PDEVICE_OBJECT pdo, PD3COLD_SUPPORT_INTERFACE out);

} // namespace ntsim::pnp
