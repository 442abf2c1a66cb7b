// The core's ASPM defaults on the power ladder of a started reader whose chip leaves the
// ASPM slots empty: the IDLE step switches ASPM on and the next RUN step off again, on the
// reader's end (mode 1 its PCI Express Link Control, mode 2 register 0xFE57) and on the
// parent bridge's (when configHostAspm asks and host_cfg_disable allows), read back from
// the Link Control registers of the models. Every other Link Control bit stays. Neither
// Link Control nor Device Control is written where the capability was not found.
#include <ids/kc_chips.h>

#include "core_fixture.h"
#include "tavrel/core/cr_pm.h"
#include "tavrel/frame/parent_bridge.h"
#include "tavrel/frame/pci_config.h"

namespace {

using core_test::CoreTest;

constexpr uint8_t COMMON_CLOCK = 0x40; // Link Control bit 6, set by the firmware
constexpr UCHAR DEV_ASPM = 0x02;       // L1
constexpr UCHAR HOST_ASPM = 0x03;      // L0s and L1

size_t kc41_index()
{
    for (size_t i = 0; i < ids::KC_CHIP_COUNT; i++)
        if (ids::KC_CHIPS[i].device_id == ids::KC41_DEVICE_ID)
            return i;
    return 0;
}

struct aspm_case {
    const char* name;
    ULONG mode;
    ULONG config_host_aspm;
    UCHAR host_cfg_disable;
    bool capability_found;
    uint8_t reader_on, bridge_on; // ASPM Control while on (off: 0 where it was switched)
    uint8_t fe57_on;
};

class CoreAspmDefaults : public CoreTest, public ::testing::WithParamInterface<aspm_case> {
protected:
    CoreAspmDefaults() : CoreTest(kc41_index()) {}

    hwsim::RootPort& port() { return static_cast<hwsim::RootPort&>(*machine.function(0, 0x1C, 0)); }
    uint8_t bridge_link_control() { return uint8_t(port().link_control()); }
    uint8_t reader_link_control()
    {
        const uint16_t at = uint16_t(fn->pcie_capability() + hwsim::pci::PCIE_LINK_CONTROL);
        return uint8_t(machine.config_read(1, 0, 0, at, 1));
    }

    // Passes from RUN until the ladder has reached IDLE (ASPM on).
    void run_until_idle()
    {
        cr_set_stat(c(), TAVX_STAT_RUN);
        for (int pass = 0; pass < 32 && c()->tavx_stat != TAVX_STAT_IDLE; pass++)
            cr_polling_func(c());
        ASSERT_EQ(c()->tavx_stat, TAVX_STAT_IDLE);
    }
};

TEST_P(CoreAspmDefaults, IdleOnRunOff)
{
    const aspm_case& ac = GetParam();
    machine.config_write(0, 0x1C, 0, hwsim::ROOT_PORT_PCIE_CAP + hwsim::pci::PCIE_LINK_CONTROL, 1, COMMON_CLOCK);
    machine.config_write(1, 0, 0, uint16_t(fn->pcie_capability() + hwsim::pci::PCIE_LINK_CONTROL), 1, COMMON_CLOCK);
    run_started(
        [&] {
            // A chip whose table leaves the power slots to the core (kc41's own ASPM
            // operations are the chip module's tests).
            static const cr_pm_ops core_only{};
            c()->pm_ops = &core_only;
            cr* r = c();
            // The reader's capability as a chip's initialisation finds it.
            r->dev_pcie_cap = ac.capability_found ? tav_pci_find_capability(r, PCI_CAPABILITY_ID_PCI_EXPRESS) : 0;
            option& o = r->option;
            o.dev_aspm_mode = ac.mode;
            o.dev_aspm_val = DEV_ASPM;
            o.configHostAspm = ac.config_host_aspm;
            o.host_cfg_disable = ac.host_cfg_disable;
            o.ltr_enabled = 0;
            o.idle_max_cnt = 15; // the RUN step below stays in RUN
            r->host_aspm_val = HOST_ASPM;
            const size_t config_mark = fn->config_writes().size();

            run_until_idle();
            EXPECT_EQ(r->aspm_state, 1u);
            EXPECT_EQ(reader_link_control(), COMMON_CLOCK | ac.reader_on);
            EXPECT_EQ(bridge_link_control(), COMMON_CLOCK | ac.bridge_on);
            EXPECT_EQ(reg(0xFE57) & 0x03, ac.fe57_on);
            EXPECT_TRUE(config_writes(config_mark, 0, 0x3F).empty()) << "the header is never written";

            cr_set_stat(r, TAVX_STAT_RUN);
            cr_polling_func(r);
            EXPECT_EQ(r->aspm_state, 0u);
            EXPECT_EQ(reader_link_control(), COMMON_CLOCK);
            EXPECT_EQ(bridge_link_control(), COMMON_CLOCK);
            EXPECT_EQ(reg(0xFE57) & 0x03, 0);
            EXPECT_TRUE(config_writes(config_mark, 0, 0x3F).empty()) << "the header is never written";
        },
        [&] {
            // Start-up locates the parent bridge before the core comes up.
            ext.busNum = 1;
            ext.devNum = 0;
            ext.funcNum = 0;
            tav_forget_parent_bridge(&ext);
            ASSERT_TRUE(NT_SUCCESS(tav_pcie_locate_parent_bridge(&ext)));
        });
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CoreAspmDefaults,
    ::testing::Values(aspm_case{"Mode1WithBridge", 1, 1, 0, true, DEV_ASPM, HOST_ASPM, 0},
                      aspm_case{"Mode2WithBridge", 2, 1, 0, true, 0, HOST_ASPM, DEV_ASPM},
                      aspm_case{"Mode0BridgeOnly", 0, 1, 0, true, 0, HOST_ASPM, 0},
                      aspm_case{"Mode1BridgeNotConfigured", 1, 0, 0, true, DEV_ASPM, 0, 0},
                      aspm_case{"Mode1BridgeKeptOff", 1, 1, 1, true, DEV_ASPM, 0, 0},
                      aspm_case{"Mode1CapabilityNotFound", 1, 1, 0, false, 0, HOST_ASPM, 0}),
    [](const ::testing::TestParamInfo<aspm_case>& info) { return info.param.name; });

// The maximum read request size (1 KiB here) lands in Device Control, the other bits kept,
// only once the capability is known.
class CorePcieCapability : public CoreTest {};

TEST_F(CorePcieCapability, MaxReadRequestSizeOnlyWithTheCapability)
{
    run_started([&] {
        cr* r = c();
        const uint16_t at = uint16_t(fn->pcie_capability() + hwsim::pci::PCIE_DEVICE_CONTROL);
        const uint32_t before = machine.config_read(1, 0, 0, at, 2);
        const size_t mark = fn->config_writes().size();
        r->dev_pcie_cap = 0;
        EXPECT_EQ(cr_set_max_read_req_size(r, TAV_PCIE_MAX_READ_REQ_1024), 1);
        EXPECT_TRUE(config_writes(mark, 0, 0x3F).empty()) << "the header is never written";
        r->dev_pcie_cap = tav_pci_find_capability(r, PCI_CAPABILITY_ID_PCI_EXPRESS);
        EXPECT_EQ(cr_set_max_read_req_size(r, TAV_PCIE_MAX_READ_REQ_1024), 0);
        EXPECT_EQ(machine.config_read(1, 0, 0, at, 2), (before & ~0x7000u) | 0x3000u);
    });
}

} // namespace
