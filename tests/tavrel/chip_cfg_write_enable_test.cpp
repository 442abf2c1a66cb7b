// The vendor configuration write enable (configuration byte 0x817 bit 7) is open only while
// an initialisation writes what needs it: on every chip with a module it is closed again
// once the chip is started and after a power-up, while kc41's autoload entry still opens
// it for the chip's own strap writes at link-up.
#include "kc31_fixture.h"

#include "tavrel/core/cr_power_cycle.h"

namespace {

using kc31_test::ChipModuleTest;

struct chip_case {
    const char* name;
    size_t index; // entry of ids::KC_CHIPS
    const cr_chip_module* module;
};

class ChipWriteEnable : public ChipModuleTest, public ::testing::WithParamInterface<chip_case> {
protected:
    ChipWriteEnable() : ChipModuleTest(GetParam().index, *GetParam().module) {}
};

TEST_P(ChipWriteEnable, ClosedAfterStartAndPowerUp)
{
    run_chip([&] {
        EXPECT_EQ(cfg8(0x817) & 0x80, 0x00) << "after the start";
        cr_pm_suspend(c(), CR_PM_STAT_S3);
        d3cold_cycle();
        ASSERT_TRUE(cr_pm_resume(c()));
        EXPECT_EQ(cfg8(0x817) & 0x80, 0x00) << "after the power-up";
        if (GetParam().index == 1) {
            EXPECT_EQ(reg(0xFF10), 0x80) << "kc41's autoload entry for 0x817 opens it at link-up";
        }
    }, [&](Device_Parameters& p) { p.usingHwSetting = 1; });
}

INSTANTIATE_TEST_SUITE_P(Chips, ChipWriteEnable,
                         ::testing::Values(chip_case{"kc31", 0, &kc31_module}, chip_case{"kc41", 1, &kc41_module},
                                           chip_case{"kc42", 2, &kc42_module}, chip_case{"kc31a", 4, &kc31a_module},
                                           chip_case{"kc41a", 5, &kc41a_module}, chip_case{"kc42a", 6, &kc42a_module},
                                           chip_case{"kc53", 8, &kc53_module}, chip_case{"kc32", 9, &kc32_module}),
                         [](const ::testing::TestParamInfo<chip_case>& info) { return std::string(info.param.name); });

} // namespace
