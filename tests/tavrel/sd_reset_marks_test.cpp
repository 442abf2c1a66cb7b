// The SD-first reset after a failed SD attempt: a failed UHS-II attempt hands over to the
// core's next attempt with its marks, any other failure tries the card as MMC at once.
#include "sd_fixture.h"
#include "tavrel/host/chip_modules.h"

namespace sd_test {
namespace {

// The chip's SD table with the UHS-II road stood in by the reset_sd slot: the first
// attempt fails as a UHS-II attempt does (no UHS-II, and the attempt marked failed)
// unless the case says the failure was a plain one; later attempts identify the card
// on the legacy bus.
bool uhs2_failure = true;
int attempts = 0;

int uhs2_then_legacy(cr* cr, card* card)
{
    if (attempts++ == 0) {
        sd_init_power(cr); // the slot is powered as any attempt does
        card->fallback_flags |= SD_FB_NO_UHS2 | (uhs2_failure ? SD_FB_UHS2_FAILED : 0);
        return 1;
    }
    return sd_reset_legacy_card(cr, card);
}

struct Case {
    const char* name;
    bool uhs2_failure;
    int first_result;  // of the first reset
    bool mmc_tried;    // CMD1 sent by the first reset
};

const Case cases[] = {
    {"Uhs2AttemptFailed", true, CR_NOT_IMPLEMENTED, false},
    {"SdAttemptFailed", false, 1, true},
};

class SdResetMarks : public SdTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SdResetMarks, NextAttemptOrMmc)
{
    const Case& k = GetParam();
    uhs2_failure = k.uhs2_failure;
    attempts = 0;
    use_card(builtin("sdhc"));
    run_card([&] {
        sd_ops_prot table = *kc31_module.sd_ops_prot;
        table.reset_sd = uhs2_then_legacy;
        c()->sd_ops_prot = &table;
        const size_t from = chip().journal().entries().size();
        EXPECT_EQ(reset_card(), k.first_result);
        bool cmd1 = false;
        for (const auto& e : journal(hwsim::kc::Access::sd_command, from))
            cmd1 |= e.addr == 1;
        EXPECT_EQ(cmd1, k.mmc_tried);
        EXPECT_EQ(sd_record()->fallback_flags & SD_FB_UHS2_FAILED, 0u) << "the mark is used once";
        EXPECT_NE(sd_record()->fallback_flags & SD_FB_NO_UHS2, 0u);
        if (k.uhs2_failure) {
            // The core's next attempt: the legacy bus, with the card as SD.
            EXPECT_EQ(reset_card(), 0);
            EXPECT_EQ(sd()->sd_type & SD_TYPE_MMC, 0u);
            EXPECT_EQ(read_sector(0), card_bytes(0, 512));
        }
        c()->sd_ops_prot = kc31_module.sd_ops_prot;
    });
}

INSTANTIATE_TEST_SUITE_P(Marks, SdResetMarks, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sd_test
