// AddDevice on each of the ten chips and on an unknown device of the same maker: the
// function device, its identity, its interface, the version level and the ECAM window;
// nothing left in the pool after removal (the fixture checks).
#include <gtest/gtest.h>

#include "frame_fixture.h"
#include "ids/kc_chips.h"
#include "tavrel/frame/device_interface.h"

namespace {

using hwsim::kc::ChipId;

class FrameAddDevice : public frame_test::ReaderFixture {};

TEST_F(FrameAddDevice, EveryChipGetsItsFunctionDevice)
{
    const struct {
        ChipId chip;
        uint16_t device_id;
    } cases[] = {
        {ChipId::kc31, ids::KC31_DEVICE_ID},   {ChipId::kc31a, ids::KC31A_DEVICE_ID}, {ChipId::kc32, ids::KC32_DEVICE_ID},
        {ChipId::kc41, ids::KC41_DEVICE_ID},   {ChipId::kc41a, ids::KC41A_DEVICE_ID}, {ChipId::kc42, ids::KC42_DEVICE_ID},
        {ChipId::kc42a, ids::KC42A_DEVICE_ID}, {ChipId::kc51, ids::KC51_DEVICE_ID},   {ChipId::kc53, ids::KC53_DEVICE_ID},
        {ChipId::kc61b, ids::KC61B_DEVICE_ID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device_id);
        ntsim::Kernel k;
        k.verifier().set_hook([](const ntsim::VerifierFailure& f) { ADD_FAILURE() << "ntsim verifier: " << f.text(); });
        hwsim::Machine m{k.scheduler()};
        auto& port = hwsim::add_root_port(m, 0x1C, 0, 1);
        hwsim::kc::plug_kc_reader(m, port, 0, c.chip);
        ntsim::hal::attach(&m);
        ntsim::hal::set_acpi_root(m.rsdp_address());
        EXPECT_TRUE(k.run([&] {
            PDRIVER_OBJECT drv = nullptr;
            ASSERT_EQ(ntsim::io::load_driver(DriverEntry, u"tavrel", &drv), STATUS_SUCCESS);
            ntsim::pnp::bind_driver(u"PCI\\VEN_1F7A", drv);
            ntsim::pnp::enumerate_machine();
            PDEVICE_OBJECT pci = ntsim::pnp::pci_pdo(1, 0, 0);
            ASSERT_NE(pci, nullptr);
            ASSERT_NE(pci->AttachedDevice, nullptr);
            fdx* f = static_cast<fdx*>(pci->AttachedDevice->DeviceExtension);
            EXPECT_EQ(f->ExtType, EXT_TYPE_FDO);
            EXPECT_EQ(f->VendorID, ids::KC_VENDOR_ID);
            EXPECT_EQ(f->DeviceID, c.device_id);
            EXPECT_EQ(f->SubSystemID, c.device_id);
            EXPECT_EQ(f->OsLevel, 0); // the simulated system is Windows 10
            EXPECT_EQ(f->CurrentPara, &f->Device_Parameters);
            EXPECT_FALSE(ntsim::io::device_interfaces(pci, false).empty());
            ntsim::pnp::remove_all();
            ntsim::io::unload_driver(drv);
        }));
        ntsim::hal::attach(nullptr);
    }
}

TEST_F(FrameAddDevice, UnknownDeviceIsAddedWithItsIdentity)
{
    plug(nullptr);
    run([&] {
        load();
        ASSERT_NE(ext(), nullptr);
        EXPECT_EQ(ext()->DeviceID, ntsim_test::StandInFunction::kDevice);
        finish();
    });
}

TEST_F(FrameAddDevice, VersionLevelAndD3coldQuery)
{
    const struct {
        ULONG major, minor;
        LONG level;
    } cases[] = {{10, 0, 0}, {6, 3, 1}, {6, 2, 2}, {6, 1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        ntsim::Kernel k;
        k.set_version(c.major, c.minor, 9600);
        hwsim::Machine m{k.scheduler()};
        auto& port = hwsim::add_root_port(m, 0x1C, 0, 1);
        hwsim::kc::plug_kc_reader(m, port, 0, ChipId::kc31);
        ntsim::hal::attach(&m);
        EXPECT_TRUE(k.run([&] {
            PDRIVER_OBJECT drv = nullptr;
            ASSERT_EQ(ntsim::io::load_driver(DriverEntry, u"tavrel", &drv), STATUS_SUCCESS);
            ntsim::pnp::bind_driver(u"PCI\\VEN_1F7A", drv);
            ntsim::pnp::enumerate_machine();
            fdx* f = static_cast<fdx*>(ntsim::pnp::pci_pdo(1, 0, 0)->AttachedDevice->DeviceExtension);
            EXPECT_EQ(f->OsLevel, c.level);
            // Windows 7 asks for no D3cold interface.
            EXPECT_EQ(f->D3ColdInterface.GetIdleWakeInfo != nullptr, c.level <= 2);
            ntsim::pnp::remove_all();
            ntsim::io::unload_driver(drv);
        }));
        ntsim::hal::attach(nullptr);
    }
}

TEST_F(FrameAddDevice, EcamWindowFromTheFirmwareTable)
{
    plug(nullptr);
    run([&] {
        ASSERT_TRUE(ntsim::registry::load_fixture(
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrel\\KC31]\n"
            "\"mmModeEnable\"=dword:00000001\n"));
        load();
        ASSERT_NE(ext(), nullptr);
        EXPECT_EQ(ext()->bMcfgEntry, 1);
        EXPECT_EQ(ext()->McfgEntry.McfgBaseAddr, 0xE0000000ull);
        finish();
    });
}

} // namespace
