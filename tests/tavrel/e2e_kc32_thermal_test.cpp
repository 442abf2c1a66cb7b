// Thermal throttling on kc32 and kc53 with I/O running: the thermal input going low takes
// an SDR104 card down to SDR50 at the next polling pass, and its return high takes the
// card back to SDR104 once the recovery time has passed; every transfer on the way
// completes and reads back what was written.
#include "e2e_sd_fixture.h"
#include "tavrel/host/thermal_sdr50.h"

namespace {

using hwsim::kc::ChipId;

constexpr uint32_t SDR104_HZ = 206000000, SDR50_HZ = 98000000;
constexpr ULONG RECOVERY_MS = 2000;

class E2eKc32Thermal : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<ChipId> {
protected:
    uint32_t clock_hz()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return card().conditions().clock_hz;
    }
    void set_hot(bool hot)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        chip().set_thermal_hot(hot);
    }
    // 32 KiB written and read back, again and again, until the card runs at `hz`; the
    // number of round trips, each checked byte for byte.
    unsigned io_until_clock(uint32_t hz, unsigned limit)
    {
        unsigned n = 0;
        for (; n < limit && clock_hz() != hz; n++) {
            const ULONG lba = 4096 + (io_round_ % 64) * 64;
            const std::vector<UCHAR> data = pattern(32 * 1024, int(io_round_++));
            EXPECT_EQ(write(lba, data).srb_status, SRB_STATUS_SUCCESS) << "round " << io_round_;
            std::vector<UCHAR> got;
            EXPECT_EQ(read(lba, 64, &got).srb_status, SRB_STATUS_SUCCESS) << "round " << io_round_;
            EXPECT_EQ(got, data) << "round " << io_round_;
            tav_delay_ms(5);
        }
        return n;
    }
    unsigned io_round_ = 0;
};

TEST_P(E2eKc32Thermal, Sdr104DownToSdr50AndBack)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam();
    setup.card = "uhs-sdr104";
    setup.parameters = "\"ThermalSensorEnable\"=dword:00000001\n\"ThermalSensorRecoveryTime\"=dword:000007d0\n";
    run_sd(setup, [&] {
        ASSERT_EQ(sd()->sd_type & 0x7F01, SD_TYPE_SDR104);
        ASSERT_EQ(clock_hz(), SDR104_HZ);
        EXPECT_EQ(io_until_clock(0, 4), 4u) << "I/O runs before the signal";

        set_hot(true);
        EXPECT_GE(io_until_clock(SDR50_HZ, 200), 1u) << "the step down came while I/O ran";
        ASSERT_EQ(clock_hz(), SDR50_HZ);
        EXPECT_EQ(sd()->sd_type & 0x7F01, SD_TYPE_SDR50);
        EXPECT_EQ(thermal_block(core())->thermal_state, THERMAL_STATE_SDR50);
        EXPECT_NE(thermal_block(core())->sd_speed_marks & SD_SPEED_MARK_NO_SDR104, 0);

        set_hot(false);
        // Not before the recovery time: at least RECOVERY_MS of round trips at SDR50.
        EXPECT_GE(io_until_clock(SDR104_HZ, 2000), RECOVERY_MS / 5 / 2) << "back only after the recovery time";
        ASSERT_EQ(clock_hz(), SDR104_HZ);
        EXPECT_EQ(sd()->sd_type & 0x7F01, SD_TYPE_SDR104);
        EXPECT_EQ(thermal_block(core())->thermal_state, THERMAL_STATE_NORMAL);
        EXPECT_EQ(thermal_block(core())->sd_speed_marks & SD_SPEED_MARK_NO_SDR104, 0);
        EXPECT_EQ(io_until_clock(0, 4), 4u) << "I/O runs after the return";
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc32Thermal, ::testing::Values(ChipId::kc32, ChipId::kc53),
                         [](const ::testing::TestParamInfo<ChipId>& info) {
                             return std::string(info.param == ChipId::kc32 ? "kc32" : "kc53");
                         });

} // namespace
