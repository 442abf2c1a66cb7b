// LTR (latency tolerance reporting) as the PCI bus driver sets it up when a
// function starts. When the firmware handed LTR to the operating system, the
// bus driver sets LTR Mechanism Enable (Device Control 2) on every port of the
// path from the root port down to the function, upstream first as the PCI
// Express rules ask, provided each of them supports LTR (Device Capabilities
// 2). A path with one port that lacks it, or firmware that kept LTR to itself,
// keeps what firmware left. The bus driver never clears the enable: a stopped
// function keeps it, as the ports above it do.
#include <algorithm>

#include "hal_machine.h"
#include "pnp_internal.h"
#include "pnp_pci.h"

namespace ntsim::pnp {

namespace {

constexpr uint16_t kSecondaryBus = 0x19, kSubordinateBus = 0x1A;
constexpr uint16_t kDeviceCaps2 = 0x24, kDeviceControl2 = 0x28;
constexpr uint32_t kLtrSupported = 1u << 11;    // Device Capabilities 2
constexpr uint16_t kLtrEnable = 1u << 10;       // Device Control 2

// Offset of Device Control 2 of a function that supports LTR, 0 otherwise.
uint16_t ltr_control_of(uint32_t bdf)
{
    const uint8_t pcie = find_capability(bdf, PCI_CAPABILITY_ID_PCI_EXPRESS);
    if (!pcie || !(cfg_read(bdf, uint16_t(pcie + kDeviceCaps2), 4) & kLtrSupported))
        return 0;
    return uint16_t(pcie + kDeviceControl2);
}

// The bridges above a bus, upstream first: a bridge further down the
// hierarchy has a higher secondary bus number than the ones above it.
std::vector<uint32_t> bridges_above(unsigned bus)
{
    std::vector<std::pair<unsigned, uint32_t>> path;
    for (uint32_t bridge : pci_scan(PCI_BRIDGE_TYPE)) {
        const unsigned secondary = cfg_read(bridge, kSecondaryBus, 1);
        const unsigned subordinate = cfg_read(bridge, kSubordinateBus, 1);
        if (secondary <= bus && bus <= subordinate)
            path.emplace_back(secondary, bridge);
    }
    std::sort(path.begin(), path.end());
    std::vector<uint32_t> out;
    for (const auto& [secondary, bridge] : path)
        out.push_back(bridge);
    return out;
}

} // namespace

void enable_ltr_on_path(uint32_t bdf)
{
    if (!hal::platform().ltr_control_granted())
        return;
    std::vector<uint32_t> path = bridges_above(bdf >> 8);
    path.push_back(bdf);
    std::vector<std::pair<uint32_t, uint16_t>> controls;
    for (uint32_t at : path) {
        const uint16_t control = ltr_control_of(at);
        if (!control)
            return;
        controls.emplace_back(at, control);
    }
    for (const auto& [at, control] : controls)
        cfg_write(at, control, 2, cfg_read(at, control, 2) | kLtrEnable);
}

} // namespace ntsim::pnp
