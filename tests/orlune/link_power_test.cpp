// PCI Express link power of the reader and its root port, per chip and step:
// ASPM in both Link Control registers, the L1 PM substates in the reader's
// control byte and the root port's Control 1, the root port's correctable
// error mask, and LTR (the enables the PCI bus driver sets in both Device
// Control 2 registers, the reader's latencies in configuration space and its
// chip's LTR registers), after start, in and after runtime D3 and in and
// after S3.
#include <hwsim/pci_regs.h>
#include <hwsim/pq/registers.h>

#include "pq_power_fixture.h"

namespace {

constexpr uint8_t kReaderPcieCap = 0x70;    // where the pq model keeps its PCI Express capability
constexpr uint16_t kAspmL1 = 0x02;          // the default ASPM setting: L1 only
constexpr uint16_t kAspmMask = 0x03;
constexpr uint8_t kL1ssEnabled = 0x0F;      // all four substates the root port offers
constexpr uint32_t kL1ssFirstMpDword = 0x40A0FF0F; // the mp step writes the whole dword through the L1.2 value
constexpr uint16_t kPollingErrorMask = 0x1000; // the old polling method's correctable mask at the root port
constexpr uint16_t kLtrMechanism = 1u << 10;   // Device Control 2
constexpr uint16_t kReaderLtrLatencies = 0x104; // max snoop and no-snoop latencies of the reader's LTR capability
// The default settings' latencies: requirement bit, scale 4 (units of 2^20 ns), values 8 and 5.
constexpr uint16_t kSnoopLatency = 0x9008, kNoSnoopLatency = 0x9005;
constexpr uint16_t kLtrCapabilityBits = 0x1FFF;
constexpr uint8_t kLtrFirstStep = 0x10, kLtrLaterSteps = 0x01; // the chip's LTR control register per step

struct LinkCase {
    const char* name;
    hwsim::pq::Variant variant;
    uint16_t reader_l1ss;  // the reader's substate control byte (0: none)
    uint32_t root_l1ss;    // the root port's Control 1 after start (0: untouched)
    bool runtime_d3;       // the firmware allows runtime D3 and the step reads that
    uint16_t root_error_mask;
    uint8_t ltr_control;   // the chip's LTR control value (0: the chip has no LTR)
};

// pq10 and pq20 do not support LTR: the bus driver leaves the whole path
// alone and the driver never sets LTR up. Every pq50 step does.
const LinkCase kCases[] = {
    {"pq10", hwsim::pq::kPq10, 0, 0, false, 0, 0},
    {"pq20", hwsim::pq::kPq20, 0, 0, false, 0, 0},
    // The first step never reads the firmware's byte: no runtime D3.
    {"pq50_shuttle", hwsim::pq::kPq50Shuttle, 0x110, 0, false, 0, kLtrFirstStep},
    {"pq50_mp", hwsim::pq::kPq50Mp, 0x118, kL1ssFirstMpDword, true, kPollingErrorMask, kLtrLaterSteps},
    {"pq50_b8", hwsim::pq::kPq50B8, 0x118, kL1ssEnabled, true, kPollingErrorMask, kLtrLaterSteps},
    {"pq50_c8", hwsim::pq::kPq50C8, 0x118, kL1ssEnabled, true, kPollingErrorMask, kLtrLaterSteps},
};

// A reader below the root port, and what its link and chip hold of LTR.
class PqLink : public pq_test::PqPowerTest {
protected:
    uint16_t reader_ltr_enable()
    {
        return reader->peek_config(kReaderPcieCap + hwsim::pci::PCIE_DEVICE_CONTROL2, 2) & kLtrMechanism;
    }
    uint16_t root_ltr_enable()
    {
        return port.peek_config(hwsim::ROOT_PORT_PCIE_CAP + hwsim::pci::PCIE_DEVICE_CONTROL2, 2) & kLtrMechanism;
    }
    // Writes to one of the chip's LTR registers so far, and the last value written.
    size_t chip_writes(uint32_t reg, uint16_t* last = nullptr)
    {
        size_t n = 0;
        for (const auto& e : reader->journal().entries())
            if (e.access == hwsim::pq::Access::write && e.addr == reg) {
                ++n;
                if (last)
                    *last = uint16_t(e.value);
            }
        return n;
    }
    size_t ltr_writes()
    {
        return chip_writes(hwsim::pq::reg::kLtrControl) + chip_writes(hwsim::pq::reg::kLtrSnoop) +
               chip_writes(hwsim::pq::reg::kLtrNoSnoop);
    }
    // A powered reader in D0 whose LTR the driver set up (`control`: the
    // step's LTR control value) or left alone (0).
    void expect_ltr_set_up(uint8_t control, const char* when)
    {
        EXPECT_EQ(pdx()->bLtrIsEnabled, control ? 1 : 0) << when;
        if (!control) {
            EXPECT_EQ(ltr_writes(), 0u) << when;
            if (reader->peek_config(hwsim::pci::EXT_CAP_START, 2) == hwsim::pci::EXT_CAP_ID_LTR) {
                EXPECT_EQ(reader->peek_config(kReaderLtrLatencies, 4), 0u) << when;
            }
            return;
        }
        // The capability keeps value and scale; the requirement bit is reserved there.
        EXPECT_EQ(reader->peek_config(kReaderLtrLatencies, 4),
                  uint32_t(kNoSnoopLatency & kLtrCapabilityBits) << 16 | (kSnoopLatency & kLtrCapabilityBits))
            << when;
        EXPECT_EQ(reader->reg16(hwsim::pq::reg::kLtrSnoop), kSnoopLatency) << when;
        EXPECT_EQ(reader->reg16(hwsim::pq::reg::kLtrNoSnoop), kNoSnoopLatency) << when;
        EXPECT_EQ(reader->regs().peek(hwsim::pq::reg::kLtrControl), control) << when;
    }
};

class PqLinkPower : public PqLink, public ::testing::WithParamInterface<LinkCase> {
protected:
    uint16_t reader_aspm() { return reader->peek_config(kReaderPcieCap + hwsim::pci::PCIE_LINK_CONTROL, 2) & kAspmMask; }
    uint16_t root_aspm() { return port.link_control() & kAspmMask; }
    uint8_t reader_l1ss() { return uint8_t(reader->peek_config(GetParam().reader_l1ss, 1)); }
    size_t ltr_control_writes(uint16_t* last = nullptr) { return chip_writes(hwsim::pq::reg::kLtrControl, last); }

    // LTR of a powered reader in D0: the bus driver enabled it on the path of
    // a chip that supports it, and the driver set the chip up.
    void expect_d0_ltr(const char* when)
    {
        const LinkCase& c = GetParam();
        const uint16_t enabled = c.ltr_control ? kLtrMechanism : 0;
        EXPECT_EQ(root_ltr_enable(), enabled) << when;
        EXPECT_EQ(reader_ltr_enable(), enabled) << when;
        expect_ltr_set_up(c.ltr_control, when);
    }
    // The power-down wrote the step's LTR control value as its last word to
    // the register before the reader left D0 (`before`: writes until then).
    void expect_power_down_ltr(size_t before, const char* when)
    {
        const LinkCase& c = GetParam();
        uint16_t last = 0;
        const size_t writes = ltr_control_writes(&last);
        if (!c.ltr_control) {
            EXPECT_EQ(writes, 0u) << when;
            return;
        }
        EXPECT_EQ(writes, before + 1) << when;
        EXPECT_EQ(last, c.ltr_control) << when;
    }

    // The link as the driver leaves it in D0 once card work is over (the
    // dynamic ASPM timer has turned ASPM back on).
    void expect_d0_link(const char* when)
    {
        const LinkCase& c = GetParam();
        wait_ms(200);
        EXPECT_EQ(reader_aspm(), kAspmL1) << when;
        EXPECT_EQ(root_aspm(), kAspmL1) << when;
        if (c.reader_l1ss) {
            EXPECT_EQ(reader_l1ss(), kL1ssEnabled) << when;
        }
        EXPECT_EQ(port.l1ss_control1(), c.root_l1ss) << when;
        EXPECT_EQ(port.correctable_error_mask(), c.root_error_mask) << when;
        expect_d0_ltr(when);
    }
};

}

TEST_P(PqLinkPower, AfterStartRuntimeD3AndSleep)
{
    const LinkCase& c = GetParam();
    plug(c.variant);
    if (c.runtime_d3)
        reader->set_bios_setting(0x80);
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ntsim_test::StandInDisk* d = start_disk({{u"uExtRtd3Enable", 1}, {u"uExtRtd3IdleTime", 2}, {u"uExtRtMode", 1}});
        ASSERT_NE(d, nullptr);
        if (!c.runtime_d3) {
            expect_d0_link("after start");
        } else {
            const size_t ltr_writes = ltr_control_writes();
            ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000));
            expect_power_down_ltr(ltr_writes, "into runtime D3");
            EXPECT_EQ(root_aspm(), 0u) << "ASPM off in runtime D3";
            EXPECT_EQ(port.l1ss_control1(), c.root_l1ss) << "runtime D3 keeps the substates";
            if (c.reader_l1ss && reader->powered()) {
                EXPECT_EQ(reader_l1ss(), kL1ssEnabled) << "runtime D3 keeps the substates";
            }
            std::vector<UCHAR> back;
            EXPECT_EQ(d->read(0, 1, 512, &back).status, STATUS_SUCCESS);
            expect_d0_link("after runtime D3");
        }

        const size_t ltr_writes = ltr_control_writes();
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        expect_power_down_ltr(ltr_writes, "into S3");
        EXPECT_EQ(root_aspm(), 0u) << "ASPM off in S3";
        EXPECT_EQ(port.l1ss_control1() & 0xFF, 0u) << "the substates off in S3";
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_d0());
        expect_d0_link("after S3");
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Steps, PqLinkPower, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// LTR of a pq50 whose chip supports it, beyond the chip's own rule: the
// setting that forces it off, and firmware that keeps LTR to itself (the bus
// driver then never touches it) with it off, or on as firmware left it. The
// driver follows what Device Control 2 says, after start and after S3 (where
// the bus driver puts back what it saved at its own start).
struct LtrCase {
    const char* name;
    bool granted;          // the firmware hands LTR to the operating system
    bool firmware_enables; // the firmware set both enables before boot
    ULONG force_off;       // uExtLtrForceOff
    uint16_t root_enable, reader_enable;
    uint8_t control;       // what the driver set up (0: nothing)
};

const LtrCase kLtrCases[] = {
    {"forced_off", true, false, 1, kLtrMechanism, 0, 0},
    {"firmware_keeps_it_off", false, false, 0, 0, 0, 0},
    {"firmware_keeps_it_on", false, true, 0, kLtrMechanism, kLtrMechanism, kLtrLaterSteps},
};

class PqLtrSettings : public PqLink, public ::testing::WithParamInterface<LtrCase> {
protected:
    void expect_ltr(const char* when)
    {
        const LtrCase& c = GetParam();
        EXPECT_EQ(root_ltr_enable(), c.root_enable) << when;
        EXPECT_EQ(reader_ltr_enable(), c.reader_enable) << when;
        expect_ltr_set_up(c.control, when);
    }
};

} // namespace

TEST_P(PqLtrSettings, HoldAfterStartAndSleep)
{
    const LtrCase& c = GetParam();
    plug(hwsim::pq::kPq50C8);
    machine.grant_ltr_control(c.granted);
    if (c.firmware_enables) {
        machine.config_write(0, 0x1C, 0, hwsim::ROOT_PORT_PCIE_CAP + hwsim::pci::PCIE_DEVICE_CONTROL2, 2,
                             kLtrMechanism);
        machine.config_write(1, 0, 0, kReaderPcieCap + hwsim::pci::PCIE_DEVICE_CONTROL2, 2, kLtrMechanism);
    }
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ASSERT_NE(start_disk({{u"uExtLtrForceOff", c.force_off}}), nullptr);
        expect_ltr("after start");
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_d0());
        expect_ltr("after S3");
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Settings, PqLtrSettings, ::testing::ValuesIn(kLtrCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two root ports, a reader below each (a pq50 below the first, a pq20 below
// the second): each driver finds its own root port among the PCI driver's
// bus extenders, agrees ASPM with it and masks errors there, and the bus
// driver enables LTR on the pq50's path only.
TEST_F(PqLink, EachReaderFindsItsOwnRootPort)
{
    plug(hwsim::pq::kPq50C8);
    hwsim::RootPort& second_port = hwsim::add_root_port(machine, 0x1C, 1, 2);
    hwsim::pq::PqFunction& second_reader = hwsim::pq::plug_pq_reader(machine, second_port, 0, hwsim::pq::kPq20);
    reader->set_bios_setting(0x80);
    run([&] {
        ASSERT_EQ(load_and_start({{u"uExtRtd3Enable", 1}, {u"uExtRtMode", 1}}), ntsim::pnp::DeviceState::Started);
        const PDEVICE_OBJECT second_pdo = ntsim::pnp::pci_pdo(2, 0, 0);
        ntsim::pnp::start(second_pdo);
        ASSERT_EQ(ntsim::pnp::state(second_pdo), ntsim::pnp::DeviceState::Started);
        const fdo_pdx* second = fdo_of(second_pdo->AttachedDevice);

        const struct {
            const fdo_pdx* pdx;
            ULONG function;
            hwsim::RootPort* port;
            hwsim::pq::PqFunction* reader;
            uint16_t error_mask, ltr;
        } ends[] = {{pdx(), 0, &port, reader, kPollingErrorMask, kLtrMechanism},
                    {second, 1, &second_port, &second_reader, 0, 0}};
        for (const auto& e : ends) {
            EXPECT_NE(e.pdx->HostDevice, nullptr);
            EXPECT_EQ(e.pdx->host_info.bus, 0u);
            EXPECT_EQ(e.pdx->host_info.device, 0x1Cu);
            EXPECT_EQ(e.pdx->host_info.function, e.function);
            EXPECT_EQ(e.port->link_control() & kAspmMask, kAspmL1) << "root port " << e.function;
            EXPECT_EQ(e.reader->peek_config(kReaderPcieCap + hwsim::pci::PCIE_LINK_CONTROL, 2) & kAspmMask, kAspmL1);
            EXPECT_EQ(e.port->correctable_error_mask(), e.error_mask) << "root port " << e.function;
            EXPECT_EQ(e.port->peek_config(hwsim::ROOT_PORT_PCIE_CAP + hwsim::pci::PCIE_DEVICE_CONTROL2, 2) &
                          kLtrMechanism,
                      e.ltr)
                << "root port " << e.function;
        }
        finish();
    });
}

namespace {

// Link settings of the driver on a pq50: ASPM turned off by uExtConfigDevAspm 0
// is never enabled, and switching it off still writes 0 over what the firmware
// left on; an L1 PM substates word given as 0 is written as 0, one left unset is
// not written at all.
struct LinkSettingCase {
    const char* name;
    std::vector<pq_test::Setting> settings;
    uint16_t aspm;           // both ends' ASPM control once card work is over
    bool substate_word_written; // configuration dword 0x110 written (with 0)
};

const LinkSettingCase kLinkSettingCases[] = {
    {"defaults", {}, kAspmL1, false},
    {"aspm_never_enabled", {{u"uExtConfigDevAspm", 0}}, 0, false},
    {"substate_word_zero", {{u"uExtEnSubL1Pm10", 0}}, kAspmL1, true},
};

class PqLinkSettings : public PqLink, public ::testing::WithParamInterface<LinkSettingCase> {};

} // namespace

TEST_P(PqLinkSettings, HoldAfterStartAndSleep)
{
    const LinkSettingCase& c = GetParam();
    constexpr uint32_t kSubstateWord = 0x110;
    plug(hwsim::pq::kPq50C8);
    // The firmware left L1 on at the reader.
    machine.config_write(1, 0, 0, kReaderPcieCap + hwsim::pci::PCIE_LINK_CONTROL, 2, kAspmL1);
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ASSERT_NE(start_disk(c.settings), nullptr);
        // The start's writes of the word (the bus driver rewrites every saved
        // register at the power-up after S3, so only the start's are counted).
        size_t writes = 0, nonzero = 0;
        for (const auto& e : reader->journal().entries())
            if (e.access == hwsim::pq::Access::config_write && e.addr == kSubstateWord) {
                ++writes;
                nonzero += e.value != 0;
            }
        EXPECT_EQ(writes != 0, c.substate_word_written);
        EXPECT_EQ(nonzero, 0u);
        for (const char* when : {"after start", "after S3"}) {
            if (std::string(when) == "after S3") {
                ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
                ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
                ASSERT_TRUE(wait_d0());
            }
            wait_ms(200);
            EXPECT_EQ(reader->peek_config(kReaderPcieCap + hwsim::pci::PCIE_LINK_CONTROL, 2) & kAspmMask, c.aspm)
                << when;
            EXPECT_EQ(port.link_control() & kAspmMask, c.aspm) << when;
        }
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Settings, PqLinkSettings, ::testing::ValuesIn(kLinkSettingCases),
                         [](const auto& info) { return std::string(info.param.name); });
