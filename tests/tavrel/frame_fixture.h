// A reader on the simulated machine with Tavrel loaded and bound to it: the root port,
// a kc chip (or the stand-in function of an unknown device) below it, the HAL and ACPI
// tables, a registry fixture, and the driver's function device once the PnP manager has
// added it.
#pragma once

#include <hwsim/kc/kc_machine.h>
#include <ntsim/registry.h>
#include <support/pci_stand_in.h>

#include "tavrel/frame/device_ext.h"
#include "tavrel/frame/driver_entry.h"

namespace frame_test {

class ReaderFixture : public ntsim_test::SimTest {
protected:
    ~ReaderFixture() override { ntsim::hal::attach(nullptr); }

    // Plugs the chip (nullptr: the stand-in function with an unknown device identifier).
    void plug(const hwsim::kc::ChipId* chip)
    {
        auto& port = hwsim::add_root_port(machine, 0x1C, 0, 1);
        if (chip != nullptr)
            hwsim::kc::plug_kc_reader(machine, port, 0, *chip);
        else
            hwsim::plug_below<ntsim_test::StandInFunction>(machine, port, 0, 0);
        ntsim::hal::attach(&machine);
        ntsim::hal::set_acpi_root(machine.rsdp_address());
    }

    // Loads the driver, binds it to every function of the kc vendor and enumerates.
    void load() 
    {
        ASSERT_EQ(ntsim::io::load_driver(DriverEntry, u"tavrel", &driver), STATUS_SUCCESS);
        ntsim::pnp::bind_driver(u"PCI\\VEN_1F7A", driver);
        ntsim::pnp::enumerate_machine();
    }

    void finish()
    {
        ntsim::pnp::remove_all();
        ntsim::io::unload_driver(driver);
    }

    PDEVICE_OBJECT pdo() { return ntsim::pnp::pci_pdo(1, 0, 0); }
    PDEVICE_OBJECT fdo() { return pdo() == nullptr ? nullptr : pdo()->AttachedDevice; }
    fdx* ext() { return fdo() == nullptr ? nullptr : static_cast<fdx*>(fdo()->DeviceExtension); }

    hwsim::Machine machine{kernel.scheduler()};
    PDRIVER_OBJECT driver = nullptr;
};

} // namespace frame_test
