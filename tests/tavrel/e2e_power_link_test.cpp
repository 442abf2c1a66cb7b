// Link power of a started reader with an SD card, read back from the models: the reader's
// ASPM Control (Link Control) and backdoor register, the parent root port's ASPM Control,
// the chip's L1 substate value and LTR latency, and the L1 PM substates enables in the
// reader's configuration space. The firmware enables LTR and the L1 substates before the
// system starts; the registry picks the chip's ASPM mode and values. Once the power ladder
// has reached its power-saving level the same policy is in force after start, after a
// runtime D3 (D3cold) and the wake that ends it, and after a system sleep and resume.
#include "e2e_power_fixture.h"

#include <hwsim/pci_regs.h>
#include <hwsim/pci_root_port.h>

namespace {

constexpr uint8_t COMMON_CLOCK = 0x40;       // Link Control bit 6, set by the firmware
constexpr uint16_t LTR_MECHANISM = 1u << 10; // Device Control 2
constexpr uint16_t READER_PCIE_CAP = 0x70;
constexpr uint16_t READER_L1SS_CONTROL1 = 0x160;
constexpr uint16_t REG_LTR_LATENCY = 0xFE44; // four bytes, lowest first
constexpr uint16_t REG_LTR_ENABLES = 0xFE4A; // bits 7:6
constexpr uint16_t REG_ASPM_FORCE_CTL = 0xFE57;
constexpr uint16_t REG_L1SUB = 0xFE8F;

// What the models hold of the link policy.
struct LinkState {
    uint8_t reader_aspm;  // Link Control bits 1:0
    uint8_t force_ctl;    // 0xFE57 bits 5:4 and 1:0
    uint8_t bridge_aspm;  // root port Link Control bits 1:0
    uint8_t l1sub;        // 0xFE8F
    uint32_t ltr_latency; // 0xFE44..0xFE47
    uint8_t ltr_enables;  // 0xFE4A bits 7:6
    uint8_t l1ss_enables; // L1 PM substates control 1 bits 3:0

    bool operator==(const LinkState& o) const
    {
        return reader_aspm == o.reader_aspm && force_ctl == o.force_ctl && bridge_aspm == o.bridge_aspm &&
               l1sub == o.l1sub && ltr_latency == o.ltr_latency && ltr_enables == o.ltr_enables &&
               l1ss_enables == o.l1ss_enables;
    }
};

std::ostream& operator<<(std::ostream& os, const LinkState& s)
{
    return os << std::hex << "{reader " << int(s.reader_aspm) << ", FE57 " << int(s.force_ctl) << ", bridge "
              << int(s.bridge_aspm) << ", L1SUB " << int(s.l1sub) << ", LTR " << s.ltr_latency << "/"
              << int(s.ltr_enables) << ", L1SS " << int(s.l1ss_enables) << "}" << std::dec;
}

struct LinkCase {
    const char* name;
    reader_test::ChipId chip;
    const char* parameters;   // registry lines beside the runtime-D3 ones
    uint8_t firmware_bridge;  // ASPM Control the firmware left on the root port
    uint8_t firmware_l1ss;    // L1 PM substates enables the firmware set on the reader
    bool firmware_ltr;        // LTR mechanism enabled on both ends (else kept off, the OS not given it)
    LinkState idle;           // the policy in force at the power-saving level
    uint16_t l1ss_control1 = READER_L1SS_CONTROL1; // where the reader has its L1 PM substates control
};

constexpr uint16_t KC41_L1SS_CONTROL1 = 0x168; // kc41, kc42 and kc42a

// kc31: ASPM by Link Control (mode 1); kc31a: by Link Control and the backdoor register
// (mode 2, 0x30 | L1). Both force the bridge to L1 unless ForceHostAspmEnable is cleared,
// then the bridge gets back what the firmware gave it. The idle L1 substate value is the
// chip's L1.2 power-gate value while ASPM L1.2 is enabled, else 0; the idle LTR is the
// L1-off latency while the firmware enabled LTR.
const LinkCase link_cases[] = {
    {"kc31_defaults", reader_test::ChipId::kc31, "", 1, 0x0F, true, {2, 0x00, 2, 0xAF, 0x9003, 0xC0, 0x0F}},
    {"kc31a_defaults", reader_test::ChipId::kc31a, "", 1, 0x0F, true, {2, 0x32, 2, 0x7F, 0x9003, 0xC0, 0x0F}},
    {"kc31_l0s_l1_bridge_from_firmware_no_l1_2_no_ltr", reader_test::ChipId::kc31,
     "\"DeviceASPMValue\"=dword:00000003\n\"ForceHostAspmEnable\"=dword:00000000\n", 1, 0x0A, false,
     {3, 0x00, 1, 0x00, 0, 0x00, 0x0A}},
    {"kc31a_no_substates", reader_test::ChipId::kc31a, "", 1, 0x00, true, {2, 0x32, 2, 0x00, 0x9003, 0xC0, 0x00}},
    // The kc41 family through its own ASPM, full-power and L1-off steps: kc41 (IC version 0
    // leaves the L1 substate value alone) and kc42 by Link Control, kc41a and kc42a also by
    // the backdoor register; kc42 and kc42a enable L0s and L1. The a-variants check the
    // card: bit 7 of their L1.2 value 0xFF is cleared while it is seated.
    {"kc41_defaults", reader_test::ChipId::kc41, "", 1, 0x0F, true, {2, 0x00, 2, 0x00, 0x9003, 0xC0, 0x0F},
     KC41_L1SS_CONTROL1},
    {"kc41a_defaults", reader_test::ChipId::kc41a, "", 1, 0x0F, true, {2, 0x32, 2, 0x7F, 0x9003, 0xC0, 0x0F}},
    {"kc42_defaults", reader_test::ChipId::kc42, "", 1, 0x0F, true, {3, 0x00, 2, 0x7F, 0x9003, 0xC0, 0x0F},
     KC41_L1SS_CONTROL1},
    {"kc42a_no_substates", reader_test::ChipId::kc42a, "", 1, 0x00, true, {3, 0x32, 2, 0x00, 0x9003, 0xC0, 0x00},
     KC41_L1SS_CONTROL1},
    // kc32 and kc53 through their own ASPM (mode 2), full-power and power-saving steps: the
    // idle LTR is the L1-off latency, the idle L1 substate value the L1.2 power-gate value
    // while ASPM L1.2 is enabled; without L1.2 and LTR neither is written.
    {"kc32_defaults", reader_test::ChipId::kc32, "", 1, 0x0F, true, {2, 0x32, 2, 0x7F, 0x9003, 0xC0, 0x0F}},
    {"kc53_defaults", reader_test::ChipId::kc53, "", 1, 0x0F, true, {2, 0x32, 2, 0x7F, 0x9003, 0xC0, 0x0F}},
    {"kc32_bridge_from_firmware", reader_test::ChipId::kc32, "\"ForceHostAspmEnable\"=dword:00000000\n", 1, 0x0F,
     true, {2, 0x32, 1, 0x7F, 0x9003, 0xC0, 0x0F}},
    {"kc53_l1_1_only_no_ltr", reader_test::ChipId::kc53, "", 1, 0x0A, false, {2, 0x32, 2, 0x00, 0, 0x00, 0x0A}},
};

class E2ePowerLink : public power_test::PowerReaderTest, public ::testing::WithParamInterface<LinkCase> {
protected:
    hwsim::RootPort& port() { return static_cast<hwsim::RootPort&>(*machine.function(0, 0x1C, 0)); }

    LinkState link()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        hwsim::kc::RegisterFile& r = chip().regs();
        LinkState s{};
        s.reader_aspm = uint8_t(machine.config_read(1, 0, 0, READER_PCIE_CAP + hwsim::pci::PCIE_LINK_CONTROL, 1) & 3);
        s.force_ctl = uint8_t(r.peek(REG_ASPM_FORCE_CTL) & 0x33);
        s.bridge_aspm = uint8_t(port().link_control() & 3);
        s.l1sub = r.peek(REG_L1SUB);
        for (int i = 3; i >= 0; i--)
            s.ltr_latency = (s.ltr_latency << 8) | r.peek(uint16_t(REG_LTR_LATENCY + i));
        s.ltr_enables = uint8_t(r.peek(REG_LTR_ENABLES) & 0xC0);
        s.l1ss_enables = uint8_t(machine.config_read(1, 0, 0, GetParam().l1ss_control1, 1) & 0x0F);
        return s;
    }
    bool idle_until_d3()
    {
        return wait_for([&] { return ext()->DevPower == PowerDeviceD3 && !function().powered(); });
    }
};

TEST_P(E2ePowerLink, PolicyHoldsAfterStartRuntimeD3AndSleep)
{
    const LinkCase& lc = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = lc.chip;
    setup.parameters = std::string("\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000006\n") + lc.parameters;
    setup.firmware = [&](hwsim::Machine& m) {
        const uint16_t bridge_lc = hwsim::ROOT_PORT_PCIE_CAP + hwsim::pci::PCIE_LINK_CONTROL;
        m.config_write(0, 0x1C, 0, bridge_lc, 1, COMMON_CLOCK | lc.firmware_bridge);
        m.config_write(1, 0, 0, READER_PCIE_CAP + hwsim::pci::PCIE_LINK_CONTROL, 1, COMMON_CLOCK);
        m.config_write(1, 0, 0, lc.l1ss_control1, 1, lc.firmware_l1ss);
        if (lc.firmware_ltr) {
            m.config_write(0, 0x1C, 0, hwsim::ROOT_PORT_PCIE_CAP + hwsim::pci::PCIE_DEVICE_CONTROL2, 2, LTR_MECHANISM);
            m.config_write(1, 0, 0, READER_PCIE_CAP + hwsim::pci::PCIE_DEVICE_CONTROL2, 2, LTR_MECHANISM);
        } else {
            m.grant_ltr_control(false);
        }
    };
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        ASSERT_TRUE(settle());
        EXPECT_EQ(link(), lc.idle) << "after start";

        ASSERT_TRUE(idle_until_d3()) << "the idle reader stayed in D0";
        std::vector<UCHAR> back;
        ASSERT_EQ(read(0, 1, &back).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_TRUE(settle());
        EXPECT_EQ(link(), lc.idle) << "after runtime D3 and the wake";

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
        ASSERT_TRUE(settle());
        EXPECT_EQ(link(), lc.idle) << "after sleep and resume";
    });
}

INSTANTIATE_TEST_SUITE_P(Settings, E2ePowerLink, ::testing::ValuesIn(link_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
