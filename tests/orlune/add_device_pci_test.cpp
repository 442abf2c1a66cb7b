// Adding the function device on the PDO the PCI bus driver enumerates for a
// function of the simulated machine: its identity properties and its instance
// path as the PnP manager gives them.
#include <string>

#include <ntsim/registry.h>
#include <orlune/frame/driver.h>

#include "newest_trace.h"
#include "support/pci_stand_in.h"

namespace {

class AddDeviceOnPci : public ntsim_test::PciStandIn {};

std::string narrow(const UNICODE_STRING& s)
{
    std::string out;
    for (USHORT i = 0; i < s.Length / sizeof(WCHAR); ++i)
        out += static_cast<char>(s.Buffer[i]);
    return out;
}

TEST_F(AddDeviceOnPci, ReadsTheFunctionsLocationAndNamesItsEnumKey)
{
    run([&] {
        PDRIVER_OBJECT orlune = nullptr;
        ASSERT_EQ(ntsim::io::load_driver(DriverEntry, u"orlune", &orlune), STATUS_SUCCESS);
        ntsim::pnp::enumerate_machine();
        PDEVICE_OBJECT function_pdo = pdo();
        ASSERT_NE(function_pdo, nullptr);

        TraceEnable = 1;
        ASSERT_EQ(DriverAddDevice(orlune, function_pdo), STATUS_SUCCESS);
        fdo_pdx* pdx = fdo_of(function_pdo->AttachedDevice);
        EXPECT_TRUE(trace_holds("bus 1, device 0, function 0"));

        // The path derived from the interface link is the device's own key: the
        // one the PnP manager keeps its "Device Parameters" under.
        HANDLE parameters = nullptr;
        ASSERT_EQ(IoOpenDeviceRegistryKey(function_pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &parameters),
                  STATUS_SUCCESS);
        ZwClose(parameters);
        const std::string key = narrow(pdx->HwKeyPath);
        EXPECT_EQ(key.rfind("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\pci\\ven_1f7a&dev_7e57&", 0), 0u)
            << key;
        EXPECT_TRUE(ntsim::registry::key_exists(key + "\\Device Parameters")) << key;
        const std::string instance_id = narrow(pdx->InstanceId).c_str(); // its length counts the zero
        ASSERT_FALSE(instance_id.empty());
        EXPECT_EQ(key.substr(key.size() - instance_id.size()), instance_id) << "the instance ID ends the path";

        FdoDelete(pdx);
        finish(orlune);
    });
}

} // namespace
