// PCI Express link power of the reader and its root port, per chip and step:
// ASPM in both Link Control registers, the L1 PM substates in the reader's
// control byte and the root port's Control 1, and the root port's correctable
// error mask, after start, in and after runtime D3 and in and after S3.
#include <hwsim/pci_regs.h>

#include "pq_power_fixture.h"

namespace {

constexpr uint8_t kReaderPcieCap = 0x70;    // where the pq model keeps its PCI Express capability
constexpr uint16_t kAspmL1 = 0x02;          // the default ASPM setting: L1 only
constexpr uint16_t kAspmMask = 0x03;
constexpr uint8_t kL1ssEnabled = 0x0F;      // all four substates the root port offers
constexpr uint32_t kL1ssFirstMpDword = 0x40A0FF0F; // the mp step writes the whole dword through the L1.2 value
constexpr uint16_t kPollingErrorMask = 0x1000; // the old polling method's correctable mask at the root port

struct LinkCase {
    const char* name;
    hwsim::pq::Variant variant;
    uint16_t reader_l1ss;  // the reader's substate control byte (0: none)
    uint32_t root_l1ss;    // the root port's Control 1 after start (0: untouched)
    bool runtime_d3;       // the firmware allows runtime D3 and the step reads that
    uint16_t root_error_mask;
};

const LinkCase kCases[] = {
    {"pq10", hwsim::pq::kPq10, 0, 0, false, 0},
    {"pq20", hwsim::pq::kPq20, 0, 0, false, 0},
    // The first step never reads the firmware's byte: no runtime D3.
    {"pq50_shuttle", hwsim::pq::kPq50Shuttle, 0x110, 0, false, 0},
    {"pq50_mp", hwsim::pq::kPq50Mp, 0x118, kL1ssFirstMpDword, true, kPollingErrorMask},
    {"pq50_b8", hwsim::pq::kPq50B8, 0x118, kL1ssEnabled, true, kPollingErrorMask},
    {"pq50_c8", hwsim::pq::kPq50C8, 0x118, kL1ssEnabled, true, kPollingErrorMask},
};

class PqLinkPower : public pq_test::PqPowerTest, public ::testing::WithParamInterface<LinkCase> {
protected:
    uint16_t reader_aspm() { return reader->peek_config(kReaderPcieCap + hwsim::pci::PCIE_LINK_CONTROL, 2) & kAspmMask; }
    uint16_t root_aspm() { return port.link_control() & kAspmMask; }
    uint8_t reader_l1ss() { return uint8_t(reader->peek_config(GetParam().reader_l1ss, 1)); }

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
            ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000));
            EXPECT_EQ(root_aspm(), 0u) << "ASPM off in runtime D3";
            EXPECT_EQ(port.l1ss_control1(), c.root_l1ss) << "runtime D3 keeps the substates";
            if (c.reader_l1ss && reader->powered()) {
                EXPECT_EQ(reader_l1ss(), kL1ssEnabled) << "runtime D3 keeps the substates";
            }
            std::vector<UCHAR> back;
            EXPECT_EQ(d->read(0, 1, 512, &back).status, STATUS_SUCCESS);
            expect_d0_link("after runtime D3");
        }

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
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
