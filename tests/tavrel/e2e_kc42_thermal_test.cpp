// Three-step thermal throttling on kc42, kc42a and kc51 through the whole driver: while the
// board's input stays low the polling thread steps the SD card down, and once it stays
// high brings it back, with reads and writes going on throughout and every byte checked.
#include "e2e_sd_fixture.h"
#include "tavrel/host/thermal_sdr50.h"
#include "tavrel/host/thermal_steps.h"

namespace {

using reader_test::ChipId;

class E2eKc42Thermal : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<ChipId> {
protected:
    LONG state() { return thermal_block(core())->thermal_state; }
    void set_hot(bool hot)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        chip().set_thermal_hot(hot);
    }
    // Writes and reads back one block at a time, 200 ms apart, until the throttle reaches
    // `target` or 20 s pass; every state seen on the way is appended to `seen`.
    void io_until(LONG target, std::vector<LONG>* seen)
    {
        for (int i = 0; i < 100 && state() != target; i++) {
            const ULONG lba = 4096 + ULONG(i);
            const std::vector<UCHAR> data = pattern(reader_test::BLOCK, UCHAR(i));
            ASSERT_EQ(write(lba, data).srb_status, SRB_STATUS_SUCCESS) << "pass " << i;
            std::vector<UCHAR> back;
            ASSERT_EQ(read(lba, 1, &back).srb_status, SRB_STATUS_SUCCESS) << "pass " << i;
            EXPECT_EQ(back, data);
            EXPECT_EQ(card_bytes(lba, reader_test::BLOCK), data);
            if (seen->empty() || seen->back() != state())
                seen->push_back(state());
            tav_delay_ms(200);
        }
        ASSERT_EQ(state(), target);
    }
    static std::string thermal_parameters(bool direct)
    {
        // Steps after 1, 3 and 5 s of a low input, the return after 2 s of a high one.
        return std::string("\"ThermalSensorEnable\"=dword:1\n\"ThermalSensorStep1Time\"=dword:3e8\n"
                           "\"ThermalSensorStep2Time\"=dword:bb8\n\"ThermalSensorStep3Time\"=dword:1388\n"
                           "\"ThermalSensorRecoveryTime\"=dword:7d0\n") +
               (direct ? "" : "\"ThermalSensorDirectToStep3\"=dword:0\n");
    }
};

// The default goes straight to the last step: the SDR104 card comes back in SDR50 at
// 98 MHz, and on the return in SDR104 again. A card that never ran UHS-II keeps UHS-II
// barred, so its next reset does not try it.
TEST_P(E2eKc42Thermal, DirectStepToSdr50AndBack)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam();
    setup.card = "uhs-sdr104";
    setup.parameters = thermal_parameters(true);
    run_sd(setup, [&] {
        ASSERT_EQ(sd()->sd_type & SD_TYPE_SDR104, SD_TYPE_SDR104);
        std::vector<LONG> seen;
        set_hot(true);
        io_until(THERMAL_STATE_UHSI, &seen);
        EXPECT_EQ(seen, (std::vector<LONG>{THERMAL_STATE_NORMAL, THERMAL_STATE_UHSI})) << "no step between";
        EXPECT_EQ(sd()->sd_type & (SD_TYPE_SDR104 | SD_TYPE_SDR50), SD_TYPE_SDR50);
        EXPECT_EQ(card().conditions().clock_hz, 98000000u);
        EXPECT_EQ(sd_record()->fallback_flags & SD_FB_NO_UHS2, SD_FB_NO_UHS2);
        EXPECT_EQ(thermal_block(core())->sd_speed_marks, SD_SPEED_MARK_NO_SDR104);

        seen.clear();
        set_hot(false);
        io_until(THERMAL_STATE_NORMAL, &seen);
        EXPECT_EQ(sd()->sd_type & (SD_TYPE_SDR104 | SD_TYPE_SDR50), SD_TYPE_SDR104);
        EXPECT_EQ(card().conditions().clock_hz, 203000000u);
        EXPECT_EQ(sd_record()->fallback_flags & SD_FB_NO_UHS2, SD_FB_NO_UHS2) << "never ran UHS-II";
        EXPECT_EQ(sd_record()->fallback_flags & (SD_FB_UHS2_KEEP_CURRENT | SD_FB_UHS2_RANGE_A), 0u);
        EXPECT_EQ(thermal_block(core())->sd_speed_marks, 0);
    });
}

// Without the direct step the card passes through bypass current and range A (UHS-II
// settings only: a UHS-I card stays in SDR104) before SDR50, then returns.
TEST_P(E2eKc42Thermal, ThreeStepsDownAndBack)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam();
    setup.card = "uhs-sdr104";
    setup.parameters = thermal_parameters(false);
    run_sd(setup, [&] {
        std::vector<LONG> seen;
        set_hot(true);
        io_until(THERMAL_STATE_BYPASS_CURRENT, &seen);
        EXPECT_EQ(sd_record()->fallback_flags & SD_FB_UHS2_KEEP_CURRENT, SD_FB_UHS2_KEEP_CURRENT);
        EXPECT_EQ(sd()->sd_type & SD_TYPE_SDR104, SD_TYPE_SDR104);
        io_until(THERMAL_STATE_RANGE_A, &seen);
        EXPECT_EQ(sd_record()->fallback_flags & SD_FB_UHS2_RANGE_A, SD_FB_UHS2_RANGE_A);
        EXPECT_EQ(sd()->sd_type & SD_TYPE_SDR104, SD_TYPE_SDR104);
        io_until(THERMAL_STATE_UHSI, &seen);
        EXPECT_EQ(seen, (std::vector<LONG>{THERMAL_STATE_NORMAL, THERMAL_STATE_BYPASS_CURRENT, THERMAL_STATE_RANGE_A,
                                           THERMAL_STATE_UHSI}));
        EXPECT_EQ(sd_record()->fallback_flags & (SD_FB_UHS2_KEEP_CURRENT | SD_FB_UHS2_RANGE_A), 0u)
            << "step 3 drops the UHS-II marks";
        EXPECT_EQ(sd()->sd_type & (SD_TYPE_SDR104 | SD_TYPE_SDR50), SD_TYPE_SDR50);

        set_hot(false);
        io_until(THERMAL_STATE_NORMAL, &seen);
        EXPECT_EQ(sd()->sd_type & (SD_TYPE_SDR104 | SD_TYPE_SDR50), SD_TYPE_SDR104);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc42Thermal, ::testing::Values(ChipId::kc42, ChipId::kc42a, ChipId::kc51),
                         [](const ::testing::TestParamInfo<ChipId>& info) {
                             return std::string(info.param == ChipId::kc42    ? "kc42"
                                                : info.param == ChipId::kc42a ? "kc42a"
                                                                              : "kc51");
                         });

} // namespace
