// A stand-in PCI set-up for tests of drivers and of the PnP manager: the
// simulated kernel, a machine with a root port and one small PCI function below
// it, the PCI bus driver's PDOs, and a function driver bound by hardware
// identifier and started.
//
//     class MyTest : public ntsim_test::PciStandIn {};
//     TEST_F(MyTest, Starts) {
//         run([&] {
//             PDRIVER_OBJECT driver = load_and_start(MyDriverEntry, u"mydrv", kHardwareId);
//             ... the function's stack is started ...
//             finish(driver);   // removes every device, unloads the driver
//         });
//     }
#pragma once

#include <string>

#include <hwsim/machine_builder.h>
#include <hwsim/pci_function.h>
#include <ntsim/hal_machine.h>
#include <ntsim/io_host.h>
#include <ntsim/pnp_manager.h>

#include "sim_test.h"

namespace ntsim_test {

// One 4 KiB memory BAR, INTA, PM (PME from D0, D3hot and D3cold) and MSI.
class StandInFunction final : public hwsim::PciFunction {
public:
    static constexpr uint16_t kVendor = 0x1F7A;
    static constexpr uint16_t kDevice = 0x7E57;
    static constexpr uint8_t kPm = 0x40;
    static constexpr uint8_t kMsi = 0x50;

    StandInFunction()
    {
        set_identity(kVendor, kDevice, 0xFF0000, 0x01, kVendor, kDevice);
        add_memory_bar(0, 0x1000);
        set_interrupt_pin(1);
        add_pm_capability(kPm, 0x0003 | (1u << 11) | (1u << 14) | (1u << 15));
        add_msi_capability(kMsi, false);
    }
    using hwsim::PciFunction::set_interrupt_active;
    using hwsim::PciFunction::signal_pme;
};

class PciStandIn : public SimTest {
protected:
    static constexpr const char16_t* kHardwareId = u"PCI\\VEN_1F7A&DEV_7E57&SUBSYS_7E571F7A&REV_01";

    PciStandIn()
    {
        auto& port = hwsim::add_root_port(machine, 0x1C, 0, 1);
        function = &hwsim::plug_below<StandInFunction>(machine, port, 0, 0);
        ntsim::hal::attach(&machine);
        ntsim::hal::set_acpi_root(machine.rsdp_address());
    }
    ~PciStandIn() override { ntsim::hal::attach(nullptr); }

    // Loads the driver as `service`, binds it to `id` and enumerates the machine
    // (the function's stack is then started). Call inside run().
    PDRIVER_OBJECT load_and_start(PDRIVER_INITIALIZE entry, const std::u16string& service, const std::u16string& id)
    {
        PDRIVER_OBJECT driver = nullptr;
        EXPECT_EQ(ntsim::io::load_driver(entry, service, &driver), STATUS_SUCCESS);
        if (driver)
            ntsim::pnp::bind_driver(id, driver);
        ntsim::pnp::enumerate_machine();
        return driver;
    }
    PDEVICE_OBJECT pdo() { return ntsim::pnp::pci_pdo(1, 0, 0); }
    // Removes every device and unloads the driver. Call inside run().
    void finish(PDRIVER_OBJECT driver)
    {
        ntsim::pnp::remove_all();
        if (driver)
            ntsim::io::unload_driver(driver);
    }

    hwsim::Machine machine{kernel.scheduler()};
    StandInFunction* function = nullptr;
};

} // namespace ntsim_test
