// LTR as the PCI bus driver sets it up when a function starts, on a path of
// two bridges (the root port, and a bridge below it) to the function: LTR
// Mechanism Enable on every port of the path only when the firmware handed
// LTR over and each of them supports it; otherwise nothing on the path changes.
#include <gtest/gtest.h>

#include <hwsim/pci_regs.h>

#include "pnp_child_bus.h"
#include "support/pci_stand_in.h"

namespace {

constexpr uint8_t kPcieCap = 0x60;
constexpr uint16_t kLtrEnable = 1u << 10; // Device Control 2

// A function or a bridge with a PCI Express capability that supports LTR or not.
class LtrFunction final : public hwsim::PciFunction {
public:
    static constexpr uint16_t kVendor = 0x1F7A;
    static constexpr uint16_t kEndpoint = 0x7E58, kBridge = 0x7E59;

    // An endpoint (bridge_to == 0), or a bridge from `primary` to bus `bridge_to`.
    LtrFunction(bool ltr, uint8_t primary = 0, uint8_t bridge_to = 0)
    {
        const bool bridge = bridge_to != 0;
        if (bridge) {
            set_header_type(hwsim::pci::HEADER_TYPE_BRIDGE);
            cfg_store(hwsim::pci::PRIMARY_BUS, 1, primary);
            cfg_store(hwsim::pci::SECONDARY_BUS, 1, bridge_to);
            cfg_store(hwsim::pci::SUBORDINATE_BUS, 1, bridge_to);
        }
        const uint16_t device = bridge ? kBridge : kEndpoint;
        set_identity(kVendor, device, bridge ? 0x060400 : 0xFF0000, 0x01, kVendor, device);
        add_pcie_capability(kPcieCap, bridge ? hwsim::pci::PcieType::RootPort : hwsim::pci::PcieType::Endpoint, 0,
                            ltr ? hwsim::pci::DEVICE_CAPS2_LTR : 0);
    }
    uint16_t ltr_enable() const { return peek_config(kPcieCap + hwsim::pci::PCIE_DEVICE_CONTROL2, 2) & kLtrEnable; }
};

struct LtrPathCase {
    const char* name;
    bool granted;        // the firmware hands LTR to the operating system
    bool bridge_ltr;     // the bridge below the root port supports LTR
    bool endpoint_ltr;   // the function supports LTR
    bool enabled;        // the whole path has LTR enabled after the start
};

const LtrPathCase kCases[] = {
    {"every_port_supports_it", true, true, true, true},
    {"the_function_lacks_it", true, true, false, false},
    {"a_bridge_on_the_path_lacks_it", true, false, true, false},
    {"firmware_keeps_it", false, true, true, false},
};

class PciLtrPath : public ntsim_test::SimTest, public ::testing::WithParamInterface<LtrPathCase> {
protected:
    PciLtrPath()
    {
        // 00:1c.0 -> bus 1 (and 2 below it); 01:00.0 -> bus 2; the function at 02:00.0.
        machine.config_write(0, 0x1C, 0, hwsim::pci::SUBORDINATE_BUS, 1, 2);
        bridge = &static_cast<LtrFunction&>(
            machine.plug(1, 0, 0, std::make_unique<LtrFunction>(GetParam().bridge_ltr, uint8_t(1), uint8_t(2))));
        endpoint =
            &static_cast<LtrFunction&>(machine.plug(2, 0, 0, std::make_unique<LtrFunction>(GetParam().endpoint_ltr)));
        machine.grant_ltr_control(GetParam().granted);
        ntsim::hal::attach(&machine);
        child_bus::reset();
    }
    ~PciLtrPath() override { ntsim::hal::attach(nullptr); }
    uint16_t root_ltr_enable()
    {
        return port.peek_config(hwsim::ROOT_PORT_PCIE_CAP + hwsim::pci::PCIE_DEVICE_CONTROL2, 2) & kLtrEnable;
    }

    hwsim::Machine machine{kernel.scheduler()};
    hwsim::RootPort& port = hwsim::add_root_port(machine, 0x1C, 0, 1);
    LtrFunction* bridge = nullptr;
    LtrFunction* endpoint = nullptr;
};

} // namespace

TEST_P(PciLtrPath, EnablesLtrOnlyOnAWholeCapablePath)
{
    const LtrPathCase& c = GetParam();
    run([&] {
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(ntsim::io::load_driver(child_bus::entry, u"childbus", &driver), STATUS_SUCCESS);
        ntsim::pnp::bind_driver(u"PCI\\VEN_1F7A&DEV_7E58", driver);
        ntsim::pnp::enumerate_machine();
        EXPECT_EQ(ntsim::pnp::state(ntsim::pnp::pci_pdo(2, 0, 0)), ntsim::pnp::DeviceState::Started);
        const uint16_t expected = c.enabled ? kLtrEnable : 0;
        EXPECT_EQ(root_ltr_enable(), expected);
        EXPECT_EQ(bridge->ltr_enable(), expected);
        EXPECT_EQ(endpoint->ltr_enable(), expected);
        ntsim::pnp::remove_all();
        ntsim::io::unload_driver(driver);
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, PciLtrPath, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
