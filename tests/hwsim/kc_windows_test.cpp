/*
 * Checks the simulated chip's indirect register windows, its power domains and its card clock
 * through single port accesses. The windows share one order: address and data registers first,
 * then the command register, whose write starts the access. Where completion is polled, bit 7 of
 * the command register stays set while the access runs.
 */
#include "kc_fixture.h"

namespace kctest {
namespace {

class KcChipTest : public KcTest, public ::testing::WithParamInterface<ChipId> {
protected:
    KcChipTest() : KcTest(GetParam()) {}
    // Reads one configuration dword through the window and assembles it from four data registers,
    // low byte first. The wait has no limit, so a busy bit that never drops hangs the test.
    uint32_t cfg_read(uint16_t a)
    {
        port_write(0xFE35, 0xFF, uint8_t(a));
        port_write(0xFE36, 0xFF, uint8_t(a >> 8));
        port_write(0xFE3B, 0xFF, 0x80);
        while (port_read(0xFE3B) & 0x80) {
        }
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; i++)
            v |= uint32_t(port_read(uint16_t(0xFE37 + i))) << (8 * i);
        return v;
    }
};

// Per-chip read-backs the chip code starts from: IC version, straps through
// the configuration window, thermal input idle (high = normal).
TEST_P(KcChipTest, ReadBacksAndConfigurationWindow)
{
    const Profile& p = chip.profile();
    EXPECT_EQ(port_read(0xFE90) & 0x1F, p.ic_version);
    EXPECT_EQ(cfg_read(0x724), p.straps_724);
    // Window write with byte enables 0x4: only byte 2 of 0x818 changes.
    cfg.write32(0, 0x818, 0x11223344, 0xF);
    // 0xFE39 is the third data byte, 0xFE37 + 2. In the command 0x84, bit 7 starts the write and
    // the low bits are the byte enables, so 0x22 becomes 0xAB. The result is read directly, not
    // through the window.
    port_write(0xFE39, 0xFF, 0xAB);
    port_write(0xFE35, 0xFF, 0x18);
    port_write(0xFE36, 0xFF, 0x08);
    EXPECT_EQ(port_write(0xFE3B, 0xFF, 0x84), 0x84) << "start echoes";
    EXPECT_EQ(cfg.read32(0, 0x818), 0x11AB3344u);
    // A zero mask means the profile names no thermal input, so there is nothing to read.
    if (p.thermal.mask) {
        EXPECT_EQ(port_read(p.thermal.reg) & p.thermal.mask, p.thermal.mask);
        chip.set_thermal_hot(true);
        EXPECT_EQ(port_read(p.thermal.reg) & p.thermal.mask, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(AllChips, KcChipTest,
                         ::testing::Values(ChipId::kc61b, ChipId::kc31, ChipId::kc31a, ChipId::kc32, ChipId::kc53,
                                           ChipId::kc41, ChipId::kc41a, ChipId::kc42, ChipId::kc42a, ChipId::kc51));

// addr is the byte written to the window and key the index under which the model stores the value;
// they can differ, as 0xC5 and 0x45 do for kc41a.
struct PhyCase {
    ChipId chip;
    uint8_t addr, cmd_write, cmd_read;
    uint16_t key; // where the value is kept
};

class KcPhy : public KcTest, public ::testing::WithParamInterface<PhyCase> {
protected:
    KcPhy() : KcTest(GetParam().chip) {}
};

TEST_P(KcPhy, WindowCodings)
{
    const PhyCase c = GetParam();
    port_write(0xFE3D, 0xFF, 0x34);
    port_write(0xFE3E, 0xFF, 0x12);
    port_write(0xFE3F, 0xFF, c.addr);
    port_write(0xFE3C, 0xFF, c.cmd_write);
    EXPECT_EQ(chip.phy(c.key), 0x1234);
    // The data registers are zeroed so that 0x1234 can only come from the read command; the
    // address register keeps its value.
    port_write(0xFE3D, 0xFF, 0);
    port_write(0xFE3E, 0xFF, 0);
    port_write(0xFE3C, 0xFF, c.cmd_read);
    EXPECT_EQ(port_read(0xFE3D) | port_read(0xFE3E) << 8, 0x1234);
}

// kc51 (IC 3): A = 0x4000 | page 3 << 5 | 0x11 -> address byte 0x51, command 0xC3 / 0x83.
INSTANTIATE_TEST_SUITE_P(Codings, KcPhy,
                         ::testing::Values(PhyCase{ChipId::kc31, 0x1E, 0x81, 0x80, 0x1E},
                                           PhyCase{ChipId::kc41a, 0xC5, 0x81, 0x80, 0x45},
                                           PhyCase{ChipId::kc51, 0x51, 0xC3, 0x83, 0x4071}));

class KcEfuse : public KcTest {
protected:
    KcEfuse() : KcTest(ChipId::kc53) { power(); }
    void power() { port_write(0xFF78, 0x07, 0x07); }
    // Bit 6 of the command separates the two operations: 0x80 reads the byte, 0xC0 programs it.
    uint8_t read(unsigned i)
    {
        port_write(0xFC31, 0x3F, uint8_t(i));
        port_write(0xFC30, 0xC0, 0x80);
        while (port_read(0xFC30) & 0x80) {
        }
        return port_read(0xFC34);
    }
    void program(unsigned i, uint8_t v)
    {
        port_write(0xFC32, 0xFF, v);
        port_write(0xFC31, 0x3F, uint8_t(i));
        EXPECT_EQ(port_write(0xFC30, 0xC0, 0xC0), 0xC0);
        while (port_read(0xFC30) & 0x80) {
        }
    }
};

TEST_F(KcEfuse, OneTimeProgrammableBitsOnlySet)
{
    EXPECT_EQ(read(0), 0);
    program(0, 0x08);
    program(0, 0x03);
    // Programming 0 burns no bit but still counts, giving 0x08 | 0x03 = 0x0B after three
    // operations.
    program(0, 0x00);
    EXPECT_EQ(read(0), 0x0B) << "bits only go from 0 to 1";
    EXPECT_EQ(chip.efuse_program_count(), 3u);
    chip.power_loss();
    EXPECT_EQ(read(0), 0) << "an unpowered efuse reads 0";
    program(1, 0xFF);
    power();
    EXPECT_EQ(read(0), 0x0B) << "fuses survive power loss";
    EXPECT_EQ(read(1), 0) << "an unpowered efuse burns nothing";
    EXPECT_EQ(chip.efuse_program_count(), 3u);
}

TEST_F(KcTest, PowerDomainsAcrossD3cold)
{
    port_write(0xFF2C, 0xFF, 0x01); // aux-retained marker
    port_write(0xFD52, 0xFF, 0x04); // main domain
    // Overwritten so that the later comparison shows a reload and not a value that was kept.
    cfg.write32(0, 0x724, 0, 0xF);
    chip.host_write(host::kBier, 4, 0x3E000000);
    chip.d3cold();
    EXPECT_EQ(port_read(0xFF2C), 0x01);
    EXPECT_EQ(port_read(0xFD52), 0x00);
    EXPECT_EQ(port_read(0xFD50), 0x03) << "slot off after reset";
    EXPECT_EQ(chip.host_read(host::kBier), 0u);
    EXPECT_EQ(cfg.read32(0, 0x724), chip.profile().straps_724) << "straps reload";
    chip.power_loss();
    EXPECT_EQ(port_read(0xFF2C), 0x00);
}

TEST_F(KcTest, CardClockDecode)
{
    struct Case {
        uint8_t div, src, ssc_n;
        bool ssc;
        uint32_t mhz;
    };
    // The rows fit a divider of 1, 2 or 4 for a high nibble of 1, 2 or 3 in div. Without SSC, src
    // picks 80, 100, 120 or 200 MHz: 0x37 with src 0 is 80 / 4 = 20. With SSC the base is ssc_n +
    // 2: (118 + 2) / 4 = 30.
    const Case cases[] = {{0x37, 0, 0, false, 20}, {0x26, 1, 0, false, 50}, {0x15, 2, 0, false, 120},
                          {0x14, 4, 0, false, 200}, {0x30, 0, 118, true, 30}, {0x1F, 0, 206, true, 208}};
    for (const Case& c : cases) {
        port_write(0xFC03, 0xFF, c.div);
        port_write(0xFC04, 0xFF, c.src);
        port_write(0xFC0F, 0xFF, c.ssc_n);
        port_write(0xFC11, 0x80, c.ssc ? 0x80 : 0);
        EXPECT_EQ(chip.card_clock_hz(), c.mhz * 1000000) << int(c.div);
    }
    // The last row's 208 MHz setting is still in place, so the 0 comes from this bit alone.
    port_write(0xFC02, 0x01, 0x01);
    EXPECT_EQ(chip.card_clock_hz(), 0u) << "stopped during a clock change";
}

} // namespace
} // namespace kctest
