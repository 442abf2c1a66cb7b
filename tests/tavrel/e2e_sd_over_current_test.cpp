// Over-current of an SD card through the stack on kc31, kc31a, kc32 and kc53, whose chips
// see one only with the slot powered and the detection set up: a short there before the
// card is powered fails its power-up and marks it; one while it is in use cuts its output
// and power; a glitch shorter than the chip's filter leaves it serving. kc31 at IC version
// 0 keeps its OCP circuit off (its over-current interrupt is unusable without the patch),
// so there nothing is seen.
#include "e2e_sd_fixture.h"

namespace {

using reader_test::ChipId;

struct OcpCase {
    const char* name;
    ChipId chip;
    bool ocp_used;
};

const OcpCase ocp_cases[] = {
    {"kc31", ChipId::kc31, false},
    {"kc31a", ChipId::kc31a, true},
    {"kc32", ChipId::kc32, true},
    {"kc53", ChipId::kc53, true},
};

class E2eSdOverCurrent : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<OcpCase> {
protected:
    void inject(hwsim::kc::Chip::OverCurrent oc = {})
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        chip().inject_over_current(true, oc);
    }
    bool output_on()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().regs().peek(0xFD55) & 0x04;
    }
    reader_test::ReaderSetup setup() const
    {
        reader_test::ReaderSetup s;
        s.chip = GetParam().chip;
        return s;
    }
};

TEST_P(E2eSdOverCurrent, ShortAtPowerUp)
{
    reader_test::ReaderSetup s = setup();
    s.card_inserted = false;
    run_reader(s, [&] {
        inject();
        insert_card();
        EXPECT_EQ(wait_ready(3000), !GetParam().ocp_used);
        EXPECT_EQ((sd_record()->fallback_flags & SD_FB_OCP) != 0, GetParam().ocp_used);
        EXPECT_EQ(output_on(), !GetParam().ocp_used);
    });
}

TEST_P(E2eSdOverCurrent, ShortInUseAndAGlitch)
{
    run_sd(setup(), [&] {
        inject({3000, 100'000}); // within the glitch filter the driver sets
        std::vector<UCHAR> back;
        EXPECT_EQ(read(0, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_FALSE(sd_record()->flags & CARD_OVER_CURRENT);

        inject();
        EXPECT_EQ(wait_for([&] { return (sd_record()->flags & CARD_OVER_CURRENT) != 0; }, 3000),
                  GetParam().ocp_used);
        EXPECT_EQ(output_on(), !GetParam().ocp_used);
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        EXPECT_EQ(chip().sd_slot_powered(), !GetParam().ocp_used);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eSdOverCurrent, ::testing::ValuesIn(ocp_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
