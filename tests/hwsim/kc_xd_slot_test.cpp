// The xD slot of the test chip across a loss of main power: the card answers only while
// the slot is gated on, the access timing the hooks chose is lost with the chip, and a card
// cut by a power loss answers again once the slot is powered anew.
#include "kc_fixture.h"

#include "hwsim/cards/xd_card.h"
#include "hwsim/kc/profile.h"
#include "hwsim/kc/xd_slot.h"

namespace kctest {
namespace {

class KcXdSlot : public KcTest {
protected:
    KcXdSlot() : KcTest(with_xd_slot(ChipId::kc41)) { chip.insert_xd(&nand); }

    // The legacy slot power sequence, then CARD_SELECT xD and the xD clock.
    void gate_on()
    {
        port_write(0xFD50, 0x8F, 0x0F);
        port_write(0xFE75, 0x06, 0x00);
        port_write(0xFD50, 0x03, 0x02);
        port_write(0xFE75, 0x06, 0x02);
        port_write(0xFD50, 0x03, 0x00);
        port_write(0xFE75, 0x06, 0x06);
        port_write(xdreg::kCardSelect, 0x07, xdreg::kSelect);
        port_write(xdreg::kClockEnable, xdreg::kClock, xdreg::kClock);
    }
    // The device code READ ID answers with at the slot's timing, twice.
    std::pair<uint8_t, uint8_t> two_ids()
    {
        uint8_t a[4] = {}, b[4] = {};
        EXPECT_TRUE(chip.xd()->read_id(0x90, a));
        EXPECT_TRUE(chip.xd()->read_id(0x90, b));
        return {a[1], b[1]};
    }

    cards::XdCard nand{0x73};
};

TEST_F(KcXdSlot, MainPowerLossTakesTheTimingAndEndsTheCardsCut)
{
    uint8_t spare[cards::XdCard::kSpare];
    EXPECT_FALSE(chip.xd()->read_spare(0, spare)) << "the slot answers before it is gated on";
    gate_on();
    ASSERT_TRUE(chip.xd()->read_spare(0, spare));

    // At an unstable timing every other READ ID is wrong.
    nand.make_unstable(2);
    chip.xd()->set_timing(2);
    const auto unstable = two_ids();
    EXPECT_NE(unstable.first, unstable.second);

    nand.lose_power_after(1);
    EXPECT_FALSE(chip.xd()->erase(5));
    ASSERT_TRUE(nand.lost_power());
    EXPECT_FALSE(chip.xd()->read_spare(0, spare)) << "a cut card answers";

    chip.d3cold();
    EXPECT_FALSE(chip.xd()->read_spare(0, spare)) << "the slot answers with its power gone";
    EXPECT_FALSE(nand.lost_power()) << "the card's power came back with the slot's";
    gate_on();
    EXPECT_TRUE(chip.xd()->read_spare(0, spare));
    const auto fresh = two_ids();
    EXPECT_EQ(fresh.first, 0x73);
    EXPECT_EQ(fresh.second, 0x73) << "the timing outlived the chip's power";
}

} // namespace
} // namespace kctest
