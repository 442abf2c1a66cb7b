// The core's steps that the kc31 module runs: its polling hook samples the over-current
// status (kc31a after its thermal check), and its strap initialisation ends by settling
// runtime D3 against auto delink.
#include "kc31_fixture.h"

#include "tavrel/core/cr_pm.h"

namespace {

using kc31_test::KC31;
using kc31_test::KC31A;
using kc31_test::Kc31Test;

class CoreKc31Hooks : public Kc31Test, public ::testing::WithParamInterface<size_t> {
protected:
    CoreKc31Hooks() : Kc31Test(GetParam()) {}
};

TEST_P(CoreKc31Hooks, PollingHookLatchesTheOverCurrentOfAReadyCard)
{
    run_chip(
        [&] {
            cr* r = c();
            card_set_flag(cm_get_card(r->cm, CARD_CLASS_SD), CARD_INSERTED | CARD_READY);
            r->option.dev_flags |= DEV_FLAG_POLLING_OCP_EN;
            inject_over_current();
            tav_delay_ms(1); // the interrupt is served (it sets RUN) before the reader idles
            cr_set_stat(r, TAVX_STAT_IDLE);
            r->ocp_stat = 0;
            ASSERT_NE(r->ops->polling_func, nullptr);
            r->ops->polling_func(r);
            EXPECT_EQ(r->ocp_stat & 0x06, 0x06);
            card_clear_flag(cm_get_card(r->cm, CARD_CLASS_SD), CARD_INSERTED | CARD_READY);
        },
        [](Device_Parameters& p) { p.ocp_en = 1; });
}

// Strap 0x814: runtime D3 (bit 1), auto delink (bit 7) and delink where Windows 7 ran
// (bit 8): the settling turns both off.
TEST_P(CoreKc31Hooks, StrapInitialisationSettlesRuntimeD3AgainstAutoDelink)
{
    set_config(0x724, 0xC8000000);
    set_config(0x814, 0x00000182);
    run_chip(
        [&] {
            EXPECT_EQ(c()->option.rtd3_en, 0);
            EXPECT_EQ(c()->option.auto_delink_en, 0u);
        },
        [](Device_Parameters& p) { p.usingHwSetting = 1; });
}

INSTANTIATE_TEST_SUITE_P(Chips, CoreKc31Hooks, ::testing::Values(KC31, KC31A),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(info.param == KC31 ? "kc31" : "kc31a");
                         });

} // namespace
