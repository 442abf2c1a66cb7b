// A reader on the simulated machine with Tavrel loaded and bound to it: the root port,
// a kc chip (or the stand-in function of an unknown device) below it, the HAL and ACPI
// tables, a registry fixture, and the driver's function device once the PnP manager has
// added it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include <hwsim/kc/kc_machine.h>
#include <hwsim/kc/profile.h>
#include <ids/kc_chips.h>
#include <ntsim/registry.h>
#include <support/pci_stand_in.h>

#include "tavrel/config/chip_keys.h"
#include "tavrel/frame/device_ext.h"
#include "tavrel/frame/driver_entry.h"
#include "tavrel/frame/trace.h"

namespace frame_test {

// One registry fixture line of a REG_DWORD value (set_parameters takes such lines).
inline std::string dword_line(const char* name, ULONG value)
{
    char text[64];
    std::snprintf(text, sizeof text, "\"%s\"=dword:%08lx\n", name, static_cast<unsigned long>(value));
    return text;
}

// The PCI device identifier of a chip.
inline uint16_t device_id_of(hwsim::kc::ChipId chip)
{
    using hwsim::kc::ChipId;
    switch (chip) {
    case ChipId::kc61b: return ids::KC61B_DEVICE_ID;
    case ChipId::kc31: return ids::KC31_DEVICE_ID;
    case ChipId::kc31a: return ids::KC31A_DEVICE_ID;
    case ChipId::kc32: return ids::KC32_DEVICE_ID;
    case ChipId::kc53: return ids::KC53_DEVICE_ID;
    case ChipId::kc41: return ids::KC41_DEVICE_ID;
    case ChipId::kc41a: return ids::KC41A_DEVICE_ID;
    case ChipId::kc42: return ids::KC42_DEVICE_ID;
    case ChipId::kc42a: return ids::KC42A_DEVICE_ID;
    case ChipId::kc51: return ids::KC51_DEVICE_ID;
    }
    return 0;
}

class ReaderFixture : public ntsim_test::SimTest {
protected:
    explicit ReaderFixture(hwsim::MachineConfig config = {}) : machine(kernel.scheduler(), std::move(config)) {}
    ~ReaderFixture() override
    {
        dbg = TAV_DBG_DEFAULT_MASK; // a test may have switched the memory log on
        dbgmem = TAV_DBG_DEFAULT_MASK;
        ntsim::pnp::allow_message_interrupts(true);
        ntsim::hal::attach(nullptr);
    }

    // Plugs the chip (nullptr: the stand-in function with an unknown device identifier)
    // at bus 1 below a root port at 0:1C.0.
    void plug(const hwsim::kc::ChipId* chip, bool xd_slot = false)
    {
        auto& port = hwsim::add_root_port(machine, 0x1C, 0, 1);
        if (chip != nullptr) {
            hwsim::kc::plug_kc_reader(machine, port, 0, *chip, xd_slot);
            device_id = device_id_of(*chip);
        } else {
            hwsim::plug_below<ntsim_test::StandInFunction>(machine, port, 0, 0);
            device_id = ntsim_test::StandInFunction::kDevice;
        }
        ntsim::hal::attach(&machine);
        ntsim::hal::set_acpi_root(machine.rsdp_address());
    }

    // Runs `body` inside the simulation with the driver loaded and bound to the reader;
    // then every device is removed and the driver unloaded, also when an assertion in
    // `body` returned early, so one failed check never turns into reports of leaks.
    void with_driver(const std::function<void()>& body)
    {
        run([&] {
            if (ntsim::io::load_driver(DriverEntry, u"tavrel", &driver) != STATUS_SUCCESS) {
                ADD_FAILURE() << "DriverEntry failed";
                return;
            }
            ntsim::pnp::bind_driver(hardware_id(), driver);
            body();
            finish();
        });
    }

    // Values of the reader's chip key, as registry fixture lines ("\"MAC\"=dword:0\n").
    void set_parameters(const std::string& lines)
    {
        const std::string key = tav_find_chip_key(device_id)->name;
        ASSERT_TRUE(ntsim::registry::load_fixture(
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrel\\" + key + "]\n" + lines));
    }

    // AddDevice, then START with the interrupt the reader is installed for: a message
    // interrupt where its parameters enable MSI, its line otherwise (the installation
    // asks the system for MSI exactly where it sets "MsiEnable"). The START status.
    NTSTATUS start_reader()
    {
        ntsim::pnp::add_machine();
        if (ext() == nullptr)
            return STATUS_NO_SUCH_DEVICE;
        ntsim::pnp::allow_message_interrupts(ext()->CurrentPara->msiEnable != 0);
        return ntsim::pnp::start(pdo());
    }

    // Loads the driver, binds it to the reader and enumerates (AddDevice and START).
    void load()
    {
        ASSERT_EQ(ntsim::io::load_driver(DriverEntry, u"tavrel", &driver), STATUS_SUCCESS);
        ntsim::pnp::bind_driver(hardware_id(), driver);
        ntsim::pnp::enumerate_machine();
    }

    void finish()
    {
        ntsim::pnp::remove_all();
        ntsim::io::unload_driver(driver);
        driver = nullptr;
    }

    // The identifier the driver is installed for: the reader's vendor and device.
    std::u16string hardware_id() const
    {
        char text[32];
        std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X", ids::KC_VENDOR_ID, device_id);
        return std::u16string(text, text + std::char_traits<char>::length(text));
    }

    // The reader's PCI device; a test with a second reader (at 2:00.0) names it as reader 1.
    PDEVICE_OBJECT pdo(int reader = 0) { return ntsim::pnp::pci_pdo(uint8_t(1 + reader), 0, 0); }
    PDEVICE_OBJECT fdo() { return pdo() == nullptr ? nullptr : pdo()->AttachedDevice; }
    fdx* ext() { return fdo() == nullptr ? nullptr : static_cast<fdx*>(fdo()->DeviceExtension); }

    hwsim::Machine machine;
    PDRIVER_OBJECT driver = nullptr;
    uint16_t device_id = 0;
};

} // namespace frame_test
