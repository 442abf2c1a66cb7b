// The kc32 family's personality (kc32, kc53): the spread-spectrum synthesiser's
// scale, the pad supply select, the card switch in the slot gating, the phase
// status registers, the DDR200 settings and kc53's SD Express pins and hand-over.
#include "hwsim/cards/sd_card.h"
#include "kc_fixture.h"

namespace kctest {
namespace {

class Kc32Family : public KcTest, public ::testing::WithParamInterface<ChipId> {
protected:
    Kc32Family() : KcTest(GetParam()) {}
};

// The synthesiser gives 2 x (N + 2) MHz before the divider: the values the chip
// code computes from a clock (N = (f - 4) / 2, doubled per divider step while
// below 76) land on that clock.
TEST_P(Kc32Family, SpreadSpectrumClockLandsOnTheRequestedFrequency)
{
    struct Case {
        uint8_t n, div;
        uint32_t mhz;
    };
    const Case cases[] = {{98, 1, 200}, {48, 2, 50}, {198, 1, 400}, {178, 1, 360}, {101, 1, 206}, {18, 4, 5}};
    port_write(0xFC11, 0x80, 0x80);
    for (const Case& c : cases) {
        port_write(0xFC03, 0xFF, uint8_t(c.div << 4 | 4));
        port_write(0xFC0F, 0xFF, c.n);
        EXPECT_EQ(chip.card_clock_hz(), c.mhz * 1000000) << "N " << int(c.n);
    }
}

// The slot needs the card switch (0xFD71 bit 0) as well as the stepped supply;
// the pads signal at 3.3 V while 0xFF71 bits 6:4 select 7, else at 1.8 V, whatever
// PHY 0x08 holds.
TEST_P(Kc32Family, CardSwitchGatesTheSlotAndTheSupplySelectSetsThePads)
{
    power_chip_slot();
    EXPECT_EQ(card.conditions().signalling, cards::Voltage::V3_3);
    EXPECT_EQ(port_read(0xFF71) & 0x70, 0x70) << "3.3 V after reset";
    port_write(0xFF71, 0x70, 0x20);
    EXPECT_EQ(card.conditions().signalling, cards::Voltage::V1_8);
    chip.set_phy(0x08, 0x03C0);
    port_write(0xFF71, 0x70, 0x40);
    EXPECT_EQ(card.conditions().signalling, cards::Voltage::V1_8) << "PHY 0x08 does not select the level here";
    port_write(0xFF71, 0x70, 0x70);
    EXPECT_EQ(card.conditions().signalling, cards::Voltage::V3_3);
    port_write(0xFD71, 0x01, 0x00);
    EXPECT_FALSE(chip.sd_slot_powered());
    EXPECT_FALSE(card.conditions().powered);
}

// Starting a phase check reports done with the programmed phase and no error;
// clearing the start clears done. A batch check on done succeeds at once.
TEST_P(Kc32Family, PhaseStatusFollowsThePhaseRegister)
{
    port_write(0xFC2B, 0x1F, 0x0D);
    EXPECT_EQ(port_write(0xFC2D, 0x80, 0x80) & 0x80, 0x80);
    EXPECT_EQ(port_read(0xFC2D), 0xC0 | 0x0D);
    port_write(0xFC2D, 0x7F, 0x3F);
    EXPECT_EQ(port_read(0xFC2D), 0xC0 | 0x0D) << "status bits are the chip's";
    EXPECT_EQ(port_write(0xFC2D, 0x80, 0x00) & 0x80, 0x00);
    EXPECT_EQ(port_read(0xFC2D), 0x00);
    port_write(0xFC2A, 0x1F, 0x1E);
    send({wr(0xFC2C, 0x80, 0x80), ck(0xFC2C, 0x40, 0x40)});
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kDone);
    EXPECT_EQ(port_read(0xFC2C), 0xC0 | 0x1E);
}

// Registers the chip code starts from: IC version, DDR200 settings at their
// normal level, both back after a power loss; the thermal input (0xFC1F bit 2).
TEST_P(Kc32Family, ResetValues)
{
    EXPECT_EQ(port_read(0xFE90), GetParam() == ChipId::kc53 ? 3 : 1);
    port_write(0xFF6E, 0xFF, 0x0A);
    port_write(0xFF6F, 0xFF, 0x50);
    chip.set_ic_version(2);
    chip.power_loss();
    EXPECT_EQ(port_read(0xFF6E), 0x08);
    EXPECT_EQ(port_read(0xFF6F), 0x40);
    EXPECT_EQ(port_read(0xFE90), 2);
    chip.set_thermal_hot(true);
    EXPECT_EQ(port_read(0xFC1F) & 0x04, 0);
}

INSTANTIATE_TEST_SUITE_P(Chips, Kc32Family, ::testing::Values(ChipId::kc32, ChipId::kc53));

class Kc53Express : public KcTest {
protected:
    Kc53Express() : KcTest(ChipId::kc53) {}
    void hand_over()
    {
        port_write(0xFF54, 0x01, 0x01);
        port_write(0xFF55, 0x02, 0x02);
        port_write(0xFF55, 0x1D, 0x05);
    }
};

// The test-mode pin (0xFF50 bit 0) and the SMBus clock (0xFC33 bit 0) are inputs.
TEST_F(Kc53Express, PinsAreInputs)
{
    EXPECT_EQ(port_write(0xFF50, 0xFF, 0xFF), 0x00);
    EXPECT_EQ(port_write(0xFC33, 0x01, 0x01) & 0x01, 0x00);
    chip.set_express_test_mode(true);
    chip.set_smbus_clock(true);
    EXPECT_EQ(port_read(0xFF50), 0x01);
    EXPECT_EQ(port_read(0xFC33) & 0x01, 0x01);
    chip.power_loss();
    EXPECT_EQ(port_read(0xFF50), 0x01) << "a pin, not a register";
}

// A hand-over to a card that offered no PCI Express fails the link: the card
// stays on the SD bus and 0xFF56 bit 7 is set until the driver clears it.
TEST_F(Kc53Express, HandOverWithoutExpressCardSetsTheLinkFailFlag)
{
    power_chip_slot();
    port_write(0xFF55, 0x02, 0x00);
    EXPECT_EQ(port_read(0xFF56) & 0x80, 0) << "nothing starts before both controls are set";
    hand_over();
    EXPECT_FALSE(chip.express_linked());
    EXPECT_EQ(port_read(0xFF56) & 0x80, 0x80);
    EXPECT_EQ(port_write(0xFF56, 0x80, 0x00) & 0x80, 0);
    send(sd_cmd_words(13, 0xB3680000, 0x01, 0x88));
    sched.run_all();
    EXPECT_EQ(bipr() & irq::kDone, irq::kDone) << "the card still answers";
}

// An SD Express card asked with the PCI Express bits takes the link and falls
// silent on the SD bus; the chip reports the link, and no fail flag.
TEST_F(Kc53Express, ExpressCardAskedForPcieTakesTheLink)
{
    power_chip_slot();
    cards::CardProfile p;
    ASSERT_TRUE(cards::builtin_profile("sd-express", &p));
    cards::SdCard express(sched, p);
    chip.insert_sd(&express);
    chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
    send(sd_cmd_words(0, 0, 0x00, 0x88));
    sched.run_all();
    send(sd_cmd_words(8, 0x31AA, 0x01, 0x88));
    sched.run_all();
    EXPECT_EQ(port_read(0xFDAC), 0x31) << "R7 with PCI Express available and 1.2 V";
    hand_over();
    EXPECT_TRUE(chip.express_linked());
    EXPECT_TRUE(express.on_pcie());
    EXPECT_EQ(port_read(0xFF56) & 0x80, 0);
    chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
    send(sd_cmd_words(8, 0x1AA, 0x01, 0x88));
    sched.run_all();
    EXPECT_EQ(port_read(0xFDA4) & 0x01, 0x01) << "no response on the SD bus";
    EXPECT_TRUE(bipr() & irq::kSdPresent) << "still in the slot";
    chip.remove_sd();
}

} // namespace
} // namespace kctest
