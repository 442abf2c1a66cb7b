// A pq reader on the simulated machine with Orlune bound to it: the chip model
// (pq10, pq20, a pq50 step or an unknown chip code) below a root port, the
// driver's settings written into the function's device key before AddDevice,
// and the PnP manager starting, stopping and removing the stack.
//
//     class MyTest : public pq_test::PqReaderTest {};
//     TEST_F(MyTest, Starts) {
//         plug(hwsim::pq::kPq20);
//         run([&] {
//             EXPECT_EQ(load_and_start({{u"uExtRtMode", 0}}), STATUS_SUCCESS);
//             ... pdx(), reader->journal() ...
//             finish();
//         });
//     }
#pragma once

#include <string>
#include <vector>

#include <hwsim/machine_builder.h>
#include <hwsim/pq/pq_machine.h>
#include <ntsim/hal_machine.h>
#include <ntsim/io_host.h>
#include <ntsim/pnp_manager.h>

#include <orlune/frame/driver.h>
#include <orlune/frame/general.h>

#include "support/sim_test.h"

namespace pq_test {

using hwsim::pq::Variant;

// A REG_DWORD in the device key, read by AddDevice.
struct Setting {
    std::u16string name;
    ULONG value;
};

class PqReaderTest : public ntsim_test::SimTest {
protected:
    PqReaderTest()
    {
        ntsim::hal::attach(&machine);
        ntsim::hal::set_acpi_root(machine.rsdp_address());
    }
    ~PqReaderTest() override { ntsim::hal::attach(nullptr); }

    // Puts the reader into the machine (before run).
    void plug(Variant v) { reader = &hwsim::pq::plug_pq_reader(machine, port, 0, v); }

    // Loads the driver, finds the function, writes the settings into its device
    // key, then adds the function device and starts it. Returns the state the
    // PnP manager leaves the function in.
    ntsim::pnp::DeviceState load_and_start(const std::vector<Setting>& settings = {})
    {
        EXPECT_EQ(ntsim::io::load_driver(DriverEntry, u"orlune", &orlune), STATUS_SUCCESS);
        ntsim::pnp::enumerate_machine(); // no driver bound yet: the node waits without a stack
        write_settings(settings);
        for (const char16_t* id : {u"PCI\\VEN_1F7A&DEV_9010", u"PCI\\VEN_1F7A&DEV_9020", u"PCI\\VEN_1F7A&DEV_9050"})
            ntsim::pnp::bind_driver(id, orlune);
        ntsim::pnp::start(pdo());
        return ntsim::pnp::state(pdo());
    }

    void write_settings(const std::vector<Setting>& settings)
    {
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        for (const Setting& s : settings) {
            UNICODE_STRING name;
            name.Buffer = const_cast<PWCHAR>(reinterpret_cast<const WCHAR*>(s.name.c_str()));
            name.Length = name.MaximumLength = static_cast<USHORT>(s.name.size() * 2);
            ULONG value = s.value;
            ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
        }
        ZwClose(key);
    }

    PDEVICE_OBJECT pdo() { return ntsim::pnp::pci_pdo(1, 0, 0); }
    // The function device's extension while the stack exists.
    fdo_pdx* pdx()
    {
        PDEVICE_OBJECT top = pdo()->AttachedDevice;
        return top ? fdo_of(top) : nullptr;
    }
    std::vector<PDEVICE_OBJECT> children() { return ntsim::pnp::children(pdo()); }

    // Memory the driver holds under its own tags.
    size_t driver_pool_blocks()
    {
        return kernel.pool().stats(POOL_TAG_DEVICE).blocks + kernel.pool().stats(POOL_TAG_REGISTRY).blocks;
    }

    // Removes every device and unloads the driver (the verifier then checks
    // that nothing is left).
    void finish()
    {
        ntsim::pnp::remove_all();
        if (orlune)
            ntsim::io::unload_driver(orlune);
        orlune = nullptr;
    }

    hwsim::Machine machine{kernel.scheduler()};
    hwsim::RootPort& port = hwsim::add_root_port(machine, 0x1C, 0, 1);
    hwsim::pq::PqFunction* reader = nullptr;
    PDRIVER_OBJECT orlune = nullptr;
};

} // namespace pq_test
