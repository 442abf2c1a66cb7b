// The parent bridge against the machine: found by class and secondary bus (through the
// ECAM window, keeping its page when asked, or through the configuration ports), its
// Link Control read at start-up, its configuration bytes and capabilities for the chips,
// and its ASPM control read, set and disabled without touching any other bit; nothing
// done to a bridge that was not found. The searches run on a reader that was added but
// not started, so no chip code touches the bridge meanwhile; the last test starts a kc31
// and checks what its module does with the bridge.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "frame_fixture.h"
#include "memlog_text.h"
#include "tavrel/core/cr.h"
#include "tavrel/core/transport.h"
#include "tavrel/frame/parent_bridge.h"

namespace {

constexpr uint16_t BRIDGE_LINK_CONTROL = hwsim::ROOT_PORT_PCIE_CAP + hwsim::pci::PCIE_LINK_CONTROL;
constexpr uint8_t START_UP_LINK_CONTROL = 0x43; // common clock, L0s and L1

struct Paths {
    ULONG mm_mode_enable, global_host_cfg_addr_en, rwcfg_mm_mode;
};

class PciBridgeFixture : public frame_test::ReaderFixture {
protected:
    // The reader below 00:1C.0 (bus 1), with another root port in front of it in the
    // scan (00:1B.0 to bus 2) that a search for bus 1 must pass over.
    void plug_reader()
    {
        hwsim::add_root_port(machine, 0x1B, 0, 2);
        const hwsim::kc::ChipId chip = hwsim::kc::ChipId::kc31;
        plug(&chip);
        machine.config_write(0, 0x1C, 0, BRIDGE_LINK_CONTROL, 1, START_UP_LINK_CONTROL);
    }

    hwsim::RootPort& port() { return static_cast<hwsim::RootPort&>(*machine.function(0, 0x1C, 0)); }
    uint8_t link_control() { return uint8_t(port().link_control()); }

    // AddDevice with these paths, then the search start-up makes once it knows where the
    // reader is (bus `reader_bus`).
    NTSTATUS add_and_locate(const Paths& paths, UCHAR reader_bus = 1, ULONG host_cfg_disable = 0)
    {
        set_parameters(frame_test::dword_line("mmModeEnable", paths.mm_mode_enable) +
                       frame_test::dword_line("GlobalHostCfgAddrEnable", paths.global_host_cfg_addr_en) +
                       frame_test::dword_line("RWCfgMMMode", paths.rwcfg_mm_mode) +
                       frame_test::dword_line("HostCfgDisable", host_cfg_disable));
        ntsim::pnp::add_machine();
        f = ext();
        if (f == nullptr)
            return STATUS_NO_SUCH_DEVICE;
        f->busNum = reader_bus;
        f->devNum = 0;
        f->funcNum = 0;
        chip = std::make_unique<cr>();
        chip->fdx = f;
        tr = std::make_unique<transport>();
        tr->cr = chip.get();
        return tav_pcie_locate_parent_bridge(f);
    }

    fdx* f = nullptr;
    std::unique_ptr<cr> chip;
    std::unique_ptr<transport> tr;
};

struct LocateCase {
    const char* name;
    Paths paths;
    bool window, kept;
};

class PciBridgeLocate : public PciBridgeFixture, public ::testing::WithParamInterface<LocateCase> {};

INSTANTIATE_TEST_SUITE_P(Paths, PciBridgeLocate,
                         ::testing::Values(LocateCase{"window_page_kept", {1, 1, 1}, true, true},
                                           LocateCase{"window_page_per_access", {1, 0, 1}, true, false},
                                           LocateCase{"ports", {0, 1, 1}, false, false}),
                         [](const ::testing::TestParamInfo<LocateCase>& info) { return std::string(info.param.name); });

TEST_P(PciBridgeLocate, FindsTheBridgeAboveTheReader)
{
    plug_reader();
    dbg |= TAV_DBG_MEMLOG;
    dbgmem = TAV_DBG_PCICFG;
    with_driver([&] {
        ASSERT_EQ(add_and_locate(GetParam().paths), STATUS_SUCCESS);
        EXPECT_EQ(f->pciBridgeBusNum, 0);
        EXPECT_EQ(f->pciBridgeDevNum, 0x1C);
        EXPECT_EQ(f->pciBridgeFuncNum, 0);
        EXPECT_EQ(f->pciBridgeVendorId, hwsim::ROOT_PORT_VENDOR_ID);
        EXPECT_EQ(f->pciBridgeDeviceId, hwsim::ROOT_PORT_DEVICE_ID);
        EXPECT_EQ(f->pciBridgePCIeHdrOffset, hwsim::ROOT_PORT_PCIE_CAP);
        EXPECT_EQ(f->pciBridgeLinkCtrlReg, START_UP_LINK_CONTROL);
        EXPECT_EQ(f->linkCtrlReg, machine.config_read(1, 0, 0, 0x70 + hwsim::pci::PCIE_LINK_CONTROL, 1));
        EXPECT_EQ(f->HostCfgSpace != nullptr, GetParam().kept);
        const std::string trace = memlog_text();
        EXPECT_NE(trace.find(GetParam().window ? "Config from MMCFG" : "Config from IO"), std::string::npos) << trace;
        EXPECT_EQ(trace.find(GetParam().window ? "Config from IO" : "Config from MMCFG"), std::string::npos) << trace;
    });
}

// ASPM on each path: only bits 1:0 change, whatever value is asked for; the other bits
// are kept as the bridge holds them now, also when the system changed them after start-up.
TEST_P(PciBridgeLocate, AspmChangesOnlyTheAspmControl)
{
    plug_reader();
    with_driver([&] {
        ASSERT_EQ(add_and_locate(GetParam().paths), STATUS_SUCCESS);
        tav_set_host_aspm(tr.get(), 2);
        EXPECT_EQ(link_control(), 0x42);
        UCHAR read = 0;
        tav_get_host_aspm(tr.get(), &read);
        EXPECT_EQ(read, 0x42);
        tav_disable_host_aspm(tr.get());
        EXPECT_EQ(link_control(), 0x40);
        tav_set_host_aspm(tr.get(), 0x13); // Link Disable is not an ASPM setting
        EXPECT_EQ(link_control(), 0x43);
        machine.config_write(0, 0x1C, 0, BRIDGE_LINK_CONTROL, 1, 0x81); // the system's change
        tav_set_host_aspm(tr.get(), 2);
        EXPECT_EQ(link_control(), 0x82);
    });
}

// The chips' reads of the bridge: Device Control and the capability search, and
// offsets each path cannot reach refused.
TEST_P(PciBridgeLocate, ConfigurationBytesAndCapabilities)
{
    plug_reader();
    with_driver([&] {
        ASSERT_EQ(add_and_locate(GetParam().paths), STATUS_SUCCESS);
        constexpr ULONG device_control = hwsim::ROOT_PORT_PCIE_CAP + hwsim::pci::PCIE_DEVICE_CONTROL;
        UCHAR byte = 0xEE;
        EXPECT_EQ(cr_read_host_config_byte(chip.get(), device_control, &byte), 0);
        EXPECT_EQ(byte, machine.config_read(0, 0x1C, 0, device_control, 1));
        EXPECT_EQ(cr_read_host_config_byte(chip.get(), 0xFF, &byte), 0);
        // Past 256 bytes: only a page mapped for the access reaches it.
        const bool mapped_page = GetParam().window && !GetParam().kept;
        EXPECT_EQ(cr_read_host_config_byte(chip.get(), 0x100, &byte), mapped_page ? 0 : -1);
        EXPECT_EQ(cr_read_host_config_byte(chip.get(), 0x1000, &byte), -1);
        EXPECT_EQ(cr_read_host_config_byte(nullptr, 0, &byte), -1);
        EXPECT_EQ(tav_pci_find_host_capability(chip.get(), 0x10), hwsim::ROOT_PORT_PCIE_CAP);
        EXPECT_EQ(tav_pci_find_host_capability(chip.get(), 0x01), hwsim::ROOT_PORT_PM_CAP);
        EXPECT_EQ(tav_pci_find_host_capability(chip.get(), 0x05), hwsim::ROOT_PORT_PCIE_CAP); // no MSI
    });
}

class PciBridge : public PciBridgeFixture {};

// A reader whose bus no bridge leads to: the search fails, and nothing is read from or
// written to any bridge afterwards.
TEST_F(PciBridge, NothingHappensToABridgeThatWasNotFound)
{
    plug_reader();
    with_driver([&] {
        EXPECT_EQ(add_and_locate({0, 0, 0}, 7), TAV_STATUS_NO_BRIDGE);
        EXPECT_EQ(f->pciBridgeBusNum, 0xFF);
        EXPECT_EQ(f->pciBridgeVendorId, 0xFFFF);
        const size_t writes = port().config_writes().size();
        tav_set_host_aspm(tr.get(), 2);
        tav_disable_host_aspm(tr.get());
        UCHAR byte = 0x5A;
        tav_get_host_aspm(tr.get(), &byte);
        EXPECT_EQ(byte, 0x5A);
        EXPECT_EQ(cr_read_host_config_byte(chip.get(), 0, &byte), -1);
        EXPECT_EQ(tav_pci_find_host_capability(chip.get(), 0x10), 0u);
        EXPECT_EQ(port().config_writes().size(), writes);
        EXPECT_EQ(link_control(), START_UP_LINK_CONTROL);
    });
}

// With the bridge off limits the search reads only the reader's own Link Control.
TEST_F(PciBridge, HostConfigDisabledSearchesNoBridge)
{
    plug_reader();
    with_driver([&] {
        EXPECT_EQ(add_and_locate({1, 1, 1}, 1, 1), STATUS_SUCCESS);
        EXPECT_EQ(f->pciBridgeBusNum, 0xFF);
        EXPECT_EQ(f->HostCfgSpace, nullptr);
        EXPECT_EQ(f->linkCtrlReg, machine.config_read(1, 0, 0, 0x70 + hwsim::pci::PCIE_LINK_CONTROL, 1));
    });
}

// A started kc31: start-up finds the bridge and keeps its page, the chip module keeps the
// bridge's ASPM setting (its default would force one: the registry turns that off), and
// removal gives the page back (unload finds no mapping left).
TEST_F(PciBridge, StartedReaderKeepsTheBridgesAspmSetting)
{
    set_parameters(frame_test::dword_line("ForceHostAspmEnable", 0));
    plug_reader();
    with_driver([&] {
        ASSERT_EQ(start_reader(), STATUS_SUCCESS);
        fdx* started = ext();
        EXPECT_EQ(started->pciBridgeDevNum, 0x1C);
        EXPECT_EQ(started->pciBridgeLinkCtrlReg, START_UP_LINK_CONTROL);
        EXPECT_NE(started->HostCfgSpace, nullptr);
        EXPECT_EQ(started->cr->host_aspm_val, START_UP_LINK_CONTROL & ~0x30);
        EXPECT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
    });
}

} // namespace
