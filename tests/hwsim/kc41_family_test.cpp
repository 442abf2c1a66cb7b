// The kc41 family's personality (kc41, kc41a, kc42, kc42a): both slot power
// sequences, the pad supply, gated over-current detection with its SD and
// Memory Stick clears, the UHS-II block answering without a UHS-II card, the
// PHY calibration results, the efuse power and the registers the chip code
// starts from.
#include "kc_fixture.h"

namespace kctest {
namespace {

// A kc41 family chip with its PHY window.
class Kc41PhyTest : public KcTest {
protected:
    explicit Kc41PhyTest(ChipId id) : KcTest(id) {}
    uint16_t phy_read(uint8_t addr)
    {
        port_write(0xFE3F, 0xFF, addr);
        port_write(0xFE3C, 0xFF, 0x80);
        return uint16_t(port_read(0xFE3D) | port_read(0xFE3E) << 8);
    }
    void phy_write(uint8_t addr, uint16_t v)
    {
        port_write(0xFE3D, 0xFF, uint8_t(v));
        port_write(0xFE3E, 0xFF, uint8_t(v >> 8));
        port_write(0xFE3F, 0xFF, addr);
        port_write(0xFE3C, 0xFF, 0x81);
    }
};

class Kc41Family : public Kc41PhyTest, public ::testing::WithParamInterface<ChipId> {
protected:
    Kc41Family() : Kc41PhyTest(GetParam()) {}
    bool is(ChipId c) const { return GetParam() == c; }
    void run(const std::vector<uint32_t>& words)
    {
        chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
        send(words);
        sched.run_all();
    }
    // The output, clock and card select around a slot the words power.
    std::vector<uint32_t> slot_words(std::vector<uint32_t> power) const
    {
        power.insert(power.end(), {wr(0xFD55, 0x04, 0x04), wr(0xFD69, 0x14, 0x04), wr(0xFD5C, 0x07, 0x02),
                                   wr(0xFC03, 0xFF, 0x26), wr(0xFC04, 0xFF, 0x01)});
        return power;
    }
    // The driver's address of a UHS-II PHY register (kc41a's remap).
    uint8_t uhs2_phy(uint8_t reg) const { return is(ChipId::kc41a) ? uint8_t((reg & 0x3F) | 0x40) : reg; }
};

// The legacy sequence powers the slot through CARD_PWR_CTL bits 1:0 and 0xFE75
// bits 2:1 = 3; the UHS-II / 1.8 V MMC sequence through CARD_PWR_CTL bits 3:0,
// leaving 0xFE75 at 2. The intermediate steps and the chip power-down bit keep
// the card off; a powered, selected slot answers commands.
TEST_P(Kc41Family, BothPowerSequencesPowerTheSlot)
{
    chip.insert_sd(&card);
    EXPECT_FALSE(chip.sd_slot_powered()) << "off after reset";
    struct Step {
        uint8_t pwr_mask, pwr, fe75;
        bool on;
    };
    const Step legacy[] = {{0x03, 0x02, 0x02, false}, {0x03, 0x00, 0x06, true}};
    const Step uhs2[] = {{0x0F, 0x0A, 0x02, false}, {0x0F, 0x00, 0x02, true}};
    for (const auto* seq : {legacy, uhs2}) {
        run({wr(0xFD50, 0x8F, 0x0F), wr(0xFE75, 0x06, 0x00)});
        EXPECT_FALSE(chip.sd_slot_powered());
        for (unsigned i = 0; i < 2; i++) {
            run({wr(0xFD50, seq[i].pwr_mask, seq[i].pwr), wr(0xFE75, 0x06, seq[i].fe75)});
            EXPECT_EQ(chip.sd_slot_powered(), seq[i].on) << "step " << i;
            EXPECT_EQ(card.conditions().powered, seq[i].on);
        }
    }
    run(slot_words({}));
    run(sd_cmd_words(13, 0x00010000, 0x01, 0x88));
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kDone) << "the card answers";
    port_write(0xFC00, 0x01, 0x01);
    EXPECT_FALSE(chip.sd_slot_powered()) << "chip powered down";
}

// The pads follow PHY 0x08 bits 9:6 on kc41 and kc41a (the driver's 3.3 V
// value 0x3C0 and its 1.8 V codes), the regulator select on kc42 (0xFF78 bits
// 2:0) and kc42a (0xFF71 bits 2:0), 7 being 3.3 V and the reset value.
TEST_P(Kc41Family, PadLevelFollowsTheChipsSupplySelect)
{
    chip.set_ic_version(1);
    power_sd();
    ASSERT_TRUE(chip.sd_gated_on());
    EXPECT_EQ(card.conditions().signalling, cards::Voltage::V3_3);
    const bool regulator = is(ChipId::kc42) || is(ChipId::kc42a);
    const uint16_t reg = is(ChipId::kc42) ? 0xFF78 : 0xFF71;
    // The chip's two 1.8 V codes, and one of another chip of the family that its pads
    // cannot run at (kc41 from IC version 1: 2 and 4, not its first version's 1).
    struct codes {
        uint8_t v1_8[2], foreign;
    };
    const codes c = is(ChipId::kc42) ? codes{{2, 3}, 4} : is(ChipId::kc42a) ? codes{{3, 4}, 2}
                    : is(ChipId::kc41a)                 ? codes{{4, 5}, 2}
                                                        : codes{{2, 4}, 1};
    auto set = [&](uint8_t code) {
        if (regulator)
            port_write(reg, 0x07, code);
        else
            phy_write(0x08, uint16_t(0x4024 | code << 6));
    };
    if (regulator) {
        EXPECT_EQ(port_read(reg) & 0x07, 0x07);
    }
    for (uint8_t code : c.v1_8) {
        set(code);
        EXPECT_EQ(card.conditions().signalling, cards::Voltage::V1_8) << int(code);
        EXPECT_TRUE(chip.sd_gated_on()) << int(code);
    }
    set(c.foreign);
    EXPECT_FALSE(chip.sd_gated_on()) << "no bus at another chip's code " << int(c.foreign);
    set(regulator ? 0x07 : 0x0F);
    EXPECT_EQ(card.conditions().signalling, cards::Voltage::V3_3);
    EXPECT_TRUE(chip.sd_gated_on());
}

// Detection needs the slot powered, the OCP circuit on (0xFC00 bit 1 clear) and
// the side's enable bits in 0xFD6A; an event injected before waits for them.
// The SD pulse (bits 1:0) clears bits 1-2, the Memory Stick pulse (bits 5:4)
// bits 5-6, and BIPR bit 22 drops with the last of them.
TEST_P(Kc41Family, OverCurrentDetectionIsGatedAndClearedPerSide)
{
    port_write(0xFC00, 0x02, 0x02);
    chip.inject_over_current();
    power_sd();
    port_write(0xFD6A, 0xFF, 0xCC);
    EXPECT_EQ(port_read(0xFD6E), 0x00) << "OCP circuit powered down";
    EXPECT_FALSE(bipr() & irq::kOverCurrent);
    port_write(0xFC00, 0x02, 0x00);
    EXPECT_EQ(port_read(0xFD6E), 0x06);
    EXPECT_TRUE(bipr() & irq::kOverCurrent);
    chip.inject_over_current(false);
    EXPECT_EQ(port_read(0xFD6E), 0x66);
    EXPECT_EQ(port_write(0xFD6A, 0x33, 0x03) & 0x33, 0x03) << "the pulse echoes";
    port_write(0xFD6A, 0x33, 0x00);
    EXPECT_EQ(port_read(0xFD6E), 0x60);
    EXPECT_TRUE(bipr() & irq::kOverCurrent);
    port_write(0xFD6A, 0x33, 0x30);
    EXPECT_EQ(port_read(0xFD6E), 0x00);
    EXPECT_FALSE(bipr() & irq::kOverCurrent);

    port_write(0xFD6A, 0xCC, 0x00);
    chip.inject_over_current();
    EXPECT_EQ(port_read(0xFD6E), 0x00) << "detection disabled";
    port_write(0xFD6A, 0xCC, 0xCC);
    EXPECT_EQ(port_read(0xFD6E), 0x06) << "one event, seen once enabled";
    port_write(0xFD6A, 0x33, 0x33);
    EXPECT_EQ(port_read(0xFD6E), 0x00);
    port_write(0xFD6A, 0x33, 0x00);
    EXPECT_EQ(port_read(0xFD6E), 0x00) << "the event was used up";
}

// Without a UHS-II card the link never comes up: SD40_STATUS3 reads 0x08
// (waiting for STB.L, clock ready clear) once SD40_CTRL starts it, so the
// batch check for 0x20 fails at once. After the block is reset to the legacy
// bus (card select 2, clock enable bit 2) the card answers on it.
TEST_P(Kc41Family, Uhs2AttemptFailsAtTheLinkAndTheLegacyBusAnswers)
{
    power_sd();
    run({wr(0xFD50, 0x80, 0x80), wr(0xFD69, 0x14, 0x10), wr(0xFD5C, 0x07, 0x05), wr(0xE00C, 0xFF, 0x50),
         wr(0xEC2C, 0xFF, 0x60)});
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kDone);
    EXPECT_EQ(port_read(0xEC30), 0x00);
    EXPECT_EQ(port_write(0xEC2C, 0xFF, 0x65), 0x65);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(port_read(0xEC30) & 0x04, 0) << "clock ready never sets";
    EXPECT_EQ(port_write(0xEC30, 0xFF, 0x20), 0x08) << "read-only";
    run({wr(0xEC2C, 0xFF, 0x65), ck(0xEC30, 0xF8, 0x20)});
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kBatchFail);
    run(sd_cmd_words(13, 0x00010000, 0x01, 0x88));
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kBatchFail) << "no legacy bus while UHS-II is selected";
    run({wr(0xFC02, 0x03, 0x01), wr(0xEC2C, 0x80, 0x80), wr(0xEC2C, 0x78, 0x18), wr(0xFD69, 0x14, 0x04),
         wr(0xFD5C, 0x07, 0x02), wr(0xFD50, 0x80, 0x00), wr(0xFC02, 0xFF, 0x00)});
    EXPECT_EQ(port_read(0xEC30), 0x00);
    run(sd_cmd_words(13, 0x00010000, 0x01, 0x88));
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kDone);
}

// The auto-K result (PHY 0x80) and the OOBS sample (PHY 0xA3) read back only
// with the result-read enable of PHY 0x9D (bit 9 on kc41, bit 8 on the others)
// and ignore writes. The default result passes the driver's check on every
// chip: bits 7:4 and bits 13:10 (kc41a, kc42a) or 12:9 neither 0 nor 0xF.
TEST_P(Kc41Family, PhyCalibrationResults)
{
    const uint16_t enable = is(ChipId::kc41) ? 0x0200 : 0x0100;
    EXPECT_EQ(phy_read(uhs2_phy(0x80)), 0) << "result-read disabled";
    phy_write(uhs2_phy(0x9D), enable);
    const uint16_t k = phy_read(uhs2_phy(0x80));
    const unsigned a = (k >> 4) & 0xF;
    const unsigned b = is(ChipId::kc41a) || is(ChipId::kc42a) ? (k >> 10) & 0xF : (k >> 9) & 0xF;
    EXPECT_TRUE(a != 0 && a != 0xF && b != 0 && b != 0xF) << std::hex << k;
    EXPECT_EQ((phy_read(uhs2_phy(0xA3)) >> 8) & 0x1F, 0x10);
    EXPECT_FALSE(phy_read(uhs2_phy(0xA3)) & 0x8000) << "no time-out";
    phy_write(uhs2_phy(0x80), 0x0000);
    EXPECT_EQ(phy_read(uhs2_phy(0x80)), k) << "read-only";
    chip.set_phy_calibration(0x00F0, 0x9000);
    EXPECT_EQ(phy_read(uhs2_phy(0x80)), 0x00F0);
    EXPECT_EQ(phy_read(uhs2_phy(0xA3)), 0x9000);
    phy_write(uhs2_phy(0x9D), 0);
    EXPECT_EQ(phy_read(uhs2_phy(0x80)), 0);
}

// Registers the chip code starts from, and which of them a power loss or
// D3cold resets.
TEST_P(Kc41Family, ResetValues)
{
    EXPECT_EQ(port_read(0xFE90), 0);
    const uint8_t fe5e = is(ChipId::kc42) ? 0x08 : is(ChipId::kc41) ? 0x00 : 0x02;
    EXPECT_EQ(port_read(0xFE5E), fe5e) << "efuse path / Memory Stick 8-bit strap";
    EXPECT_EQ(port_write(0xFE5E, 0xFF, 0xFF), fe5e);
    EXPECT_EQ(port_write(0xFD66, 0x10, 0x10) & 0x10, 0) << "no class-2 card";
    EXPECT_EQ(port_read(0xFD50) & 0x03, 0x03) << "slot off";
    const bool thermal = is(ChipId::kc42) || is(ChipId::kc42a);
    chip.set_thermal_hot(true);
    EXPECT_EQ(port_read(0xFC1F) & 0x10, 0);
    chip.set_thermal_hot(false);
    EXPECT_EQ(port_read(0xFC1F) & 0x10, thermal ? 0x10 : 0);
    if (chip.profile().efuse.kind != EfuseKind::none) {
        EXPECT_EQ(port_read(0xFF78), 0x03) << "efuse powered, not copied";
        port_write(0xFF78, 0x0F, 0x08);
        chip.d3cold();
        EXPECT_EQ(port_read(0xFF78), 0x08) << "aux-retained";
        chip.power_loss();
        EXPECT_EQ(port_read(0xFF78), 0x03);
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, Kc41Family, ::testing::Values(ChipId::kc41, ChipId::kc41a, ChipId::kc42, ChipId::kc42a),
                         [](const auto& info) { return std::string(profile(info.param).name); });

// kc41a and kc42a: the efuse reads only while 0xFF78 bits 1:0 power it.
class Kc41Efuse : public KcTest, public ::testing::WithParamInterface<ChipId> {
protected:
    Kc41Efuse() : KcTest(GetParam()) {}
    uint8_t read(unsigned i)
    {
        port_write(0xFC33, 0x3F, uint8_t(i));
        EXPECT_EQ(port_write(0xFC32, 0xC0, 0x80) & 0x80, 0x80) << "busy";
        while (port_read(0xFC32) & 0x80) {
        }
        return port_read(0xFC35);
    }
};

TEST_P(Kc41Efuse, ReadsTheImageWhilePowered)
{
    chip.set_efuse_byte(0, 0x13);
    chip.set_efuse_byte(19, 0xA5);
    EXPECT_EQ(read(0), 0x13);
    EXPECT_EQ(read(19), 0xA5);
    port_write(0xFF78, 0x03, 0x00);
    EXPECT_EQ(read(0), 0x00) << "unpowered";
    port_write(0xFC32, 0xC0, 0xC0);
    EXPECT_EQ(chip.efuse_byte(0), 0x13) << "read only";
}

INSTANTIATE_TEST_SUITE_P(Chips, Kc41Efuse, ::testing::Values(ChipId::kc41a, ChipId::kc42a),
                         [](const auto& info) { return std::string(profile(info.param).name); });

// kc42's PHY 0x1F bits 8:5 read its auto-K result (the rest is storage); from IC version 3
// the link is held to 2.5 GT/s until 0xFF74 holds that result with bit 7. kc41a's 0xFE92
// bits 4:1 read its OOBS calibration only while the calibration runs.
class Kc41PcieCalibration : public Kc41PhyTest {
protected:
    explicit Kc41PcieCalibration(ChipId id = ChipId::kc42) : Kc41PhyTest(id) {}
};

TEST_F(Kc41PcieCalibration, Kc42AutoKGatesTheFasterLink)
{
    chip.set_pcie_calibration(0x5, 0);
    phy_write(0x1F, 0xFFFF);
    EXPECT_EQ(phy_read(0x1F), 0xFE1F | 0x5 << 5) << "the result field is read-only";
    EXPECT_TRUE(chip.pcie_link_calibrated()) << "IC version 0 runs on its fixed setting";
    chip.set_ic_version(3);
    EXPECT_FALSE(chip.pcie_link_calibrated());
    port_write(0xFF74, 0x0F, 0x05);
    EXPECT_FALSE(chip.pcie_link_calibrated()) << "the result without the loaded mark";
    port_write(0xFF74, 0x80, 0x80);
    EXPECT_TRUE(chip.pcie_link_calibrated());
    port_write(0xFF74, 0x0F, 0x04);
    EXPECT_FALSE(chip.pcie_link_calibrated()) << "another value than the PHY's";
}

class Kc41aOobsCalibration : public Kc41PcieCalibration {
protected:
    Kc41aOobsCalibration() : Kc41PcieCalibration(ChipId::kc41a) {}
};

TEST_F(Kc41aOobsCalibration, ResultReadsOnlyWhileItRuns)
{
    chip.set_pcie_calibration(0, 0xB);
    EXPECT_EQ(port_read(0xFE92) & 0x1E, 0);
    port_write(0xFD57, 0x02, 0x02);
    phy_write(0x04, 0x8000);
    EXPECT_EQ(port_read(0xFE92) & 0x1E, 0) << "PHY 0x10 not in calibration mode";
    phy_write(0x10, 0x03A4);
    EXPECT_EQ(port_read(0xFE92) & 0x1E, 0xB << 1);
    port_write(0xFD57, 0x02, 0x00);
    EXPECT_EQ(port_read(0xFE92) & 0x1E, 0);
}

} // namespace
} // namespace kctest
