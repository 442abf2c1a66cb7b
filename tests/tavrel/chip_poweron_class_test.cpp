// The card power-up of the kc41 family and kc51 by card class: only an SD power-up takes
// the SD card record's UHS-II flag into account (both supplies, or CARD_PWR_CTL bits 0-3
// with the second control left half on); a Memory Stick power-up takes the plain path even
// while the SD record still says UHS-II.
#include "core_fixture.h"
#include "tavrel/core/cards/sd.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr_regs.h"
#include "tavrel/host/chip_modules.h"
#include "tavrel/host/kc51_chip.h"

namespace {

struct poweron_case {
    const char* name;
    uint16_t device_id;
    const cr_chip_module* module;
};

void PrintTo(const poweron_case& c, std::ostream* os) { *os << c.name; }

const poweron_case kCases[] = {
    {"kc41", ids::KC41_DEVICE_ID, &kc41_module},
    {"kc41a", ids::KC41A_DEVICE_ID, &kc41a_module},
    {"kc42", ids::KC42_DEVICE_ID, &kc42_module},
    {"kc42a", ids::KC42A_DEVICE_ID, &kc42a_module},
    {"kc51", ids::KC51_DEVICE_ID, &kc51_module},
};

size_t index_of(uint16_t device_id)
{
    for (size_t i = 0; i < ids::KC_CHIP_COUNT; i++)
        if (ids::KC_CHIPS[i].device_id == device_id)
            return i;
    return 0;
}

class ChipPoweronClass : public core_test::CoreTest, public ::testing::WithParamInterface<poweron_case> {
protected:
    ChipPoweronClass() : CoreTest(index_of(GetParam().device_id)) {}

    // Whether the last power-up took the UHS-II road: on the kc41 family the second power
    // control stays at its intermediate step; on kc51 the second supply is on.
    bool uhs2_power()
    {
        const uint8_t second = chip().regs().peek(0xFE75) & 0x06;
        if (GetParam().module != &kc51_module)
            return second == 0x02;
        if (kc51_ic0(c()))
            return !(chip().regs().peek(REG_CARD_PWR_CTL) & 0x04);
        return (chip().regs().peek(KC51_REG_VCC2_CTRL) & KC51_SUPPLY_ON) != 0;
    }
};

TEST_P(ChipPoweronClass, OnlyTheSdPowerUpReadsTheSdRecord)
{
    run([&] {
        prepare();
        set.ops = GetParam().module->ops;
        ASSERT_EQ(tav_cr_init_comm(&ext), 0);
        card* sd = cm_get_card(c()->cm, CARD_CLASS_SD);
        ASSERT_NE(sd, nullptr);
        sd->fallback_flags |= SD_FB_UHS2_ROAD;
        cr_poweroff_card(c());
        ASSERT_EQ(cr_poweron_card(c(), CARD_CLASS_MS), 0);
        EXPECT_FALSE(uhs2_power());
        cr_poweroff_card(c());
        ASSERT_EQ(cr_poweron_card(c(), CARD_CLASS_SD), 0);
        EXPECT_TRUE(uhs2_power());
        cr_poweroff_card(c());
        finish();
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, ChipPoweronClass, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<poweron_case>& info) { return info.param.name; });

} // namespace
