// kc61b's register personality: its stepped slot power behind the card power
// switch, the pad bank in 0xFC1E, gated over-current detection at
// 0xFC15/0xFC16 and the package-mode strap.
#include "kc_fixture.h"

namespace kctest {
namespace {

class Kc61bPersonality : public KcTest {
protected:
    Kc61bPersonality() : KcTest(ChipId::kc61b) {}
    void run(const std::vector<uint32_t>& words)
    {
        chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
        send(words);
        sched.run_all();
    }
};

// CARD_PWR_CTL steps 0xE, 0xC, 0x8 leave the card off; it is powered at 0 with the
// switch (0xFC1E bits 1:0) closed, and off again with either open or the chip
// powered down.
TEST_F(Kc61bPersonality, SlotPowerNeedsAllStepsAndTheSwitch)
{
    chip.insert_sd(&card);
    EXPECT_EQ(port_read(0xFC1E), 0x76) << "switch open, 3.3 V bank after reset";
    port_write(0xFC1E, 0x03, 0x02);
    for (uint8_t step : {0x0E, 0x0C, 0x08}) {
        port_write(0xFD50, 0x0F, step);
        EXPECT_FALSE(chip.sd_slot_powered()) << int(step);
    }
    port_write(0xFD50, 0x0F, 0x00);
    EXPECT_FALSE(chip.sd_slot_powered()) << "switch still open";
    port_write(0xFC1E, 0x03, 0x00);
    EXPECT_TRUE(chip.sd_slot_powered());
    run({wr(0xFD55, 0x04, 0x04), wr(0xFD69, 0x04, 0x04), wr(0xFD5C, 0x07, 0x02), wr(0xFC03, 0xFF, 0x26),
         wr(0xFC04, 0xFF, 0x01)});
    run(sd_cmd_words(0, 0, 0x00, 0x88));
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kDone) << "the card is on the bus";
    port_write(0xFC00, 0x01, 0x01);
    EXPECT_FALSE(chip.sd_slot_powered()) << "chip powered down";
    port_write(0xFC00, 0x01, 0x00);
    port_write(0xFD50, 0x0F, 0x0F);
    EXPECT_FALSE(chip.sd_slot_powered());
}

TEST_F(Kc61bPersonality, PadBankFollowsTheLevelField)
{
    power_sd();
    port_write(0xFC1E, 0x03, 0x00);
    port_write(0xFD50, 0x0F, 0x00);
    EXPECT_EQ(card.conditions().signalling, cards::Voltage::V3_3);
    for (uint8_t level : {0x10, 0x20, 0x30}) {
        port_write(0xFC1E, 0x74, level);
        EXPECT_EQ(card.conditions().signalling, cards::Voltage::V1_8) << int(level);
    }
    port_write(0xFC1E, 0x74, 0x74);
    EXPECT_EQ(card.conditions().signalling, cards::Voltage::V3_3);
}

// Detection needs the slot powered, the OCP circuit on and 0xFC15 bits 3:2; the
// pulse on bits 1:0 clears the status (0xFC16) and BIPR bit 22.
TEST_F(Kc61bPersonality, OverCurrentIsGatedAndClearedAtFC15)
{
    chip.insert_sd(&card);
    chip.inject_over_current();
    port_write(0xFC1E, 0x03, 0x00);
    port_write(0xFD50, 0x0F, 0x00);
    EXPECT_EQ(port_read(0xFC16), 0x00) << "detection off";
    port_write(0xFC15, 0x0C, 0x0C);
    EXPECT_EQ(port_read(0xFC16), 0x06);
    EXPECT_TRUE(bipr() & irq::kOverCurrent);
    port_write(0xFC15, 0x03, 0x03);
    port_write(0xFC15, 0x03, 0x00);
    EXPECT_EQ(port_read(0xFC16), 0x00);
    EXPECT_FALSE(bipr() & irq::kOverCurrent);
}

TEST_F(Kc61bPersonality, PackageStrap)
{
    EXPECT_EQ(port_read(0xFD51) & 0x02, 0x02);
    port_write(0xFD51, 0xFF, 0x00);
    EXPECT_EQ(port_read(0xFD51) & 0x02, 0x02) << "a strap, not storage";
}

} // namespace
} // namespace kctest
