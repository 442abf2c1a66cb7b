// Phase windows, clock limits, bus width, signalling switch and power.
#include "card_host.h"

namespace cardtest {
namespace {

// Brings a UHS card to SDR104 on a 4-bit bus at 1.8 V.
void to_sdr104(Host& h)
{
    h.identify_sd();
    h.to_speed(3, Timing::Sdr104, 208'000'000);
}

TEST(Electrical, SamplingWindowWrapsPastLastPhase)
{
    Host h("uhs-sdr104");
    to_sdr104(h);
    ASSERT_EQ(h.card->mode(), Timing::Sdr104);
    const PhaseWindow w = h.card->profile().sample_windows[unsigned(Timing::Sdr104)];
    ASSERT_GT(unsigned(w.first + w.count), kPhaseCount); // the fixture's window wraps
    h.card->set_drive_phase(10);
    for (unsigned phase = 0; phase < kPhaseCount; ++phase) {
        h.card->set_sample_phase(phase);
        const bool good = (phase + kPhaseCount - w.first) % kPhaseCount < w.count;
        const CommandResult r = h.cmd(19, 0);
        EXPECT_EQ(r.status, good ? CommandStatus::Ok : CommandStatus::CrcError) << phase;
        h.read(64, good ? DataStatus::Ok : DataStatus::CrcError);
    }
}

// Up to half the mode's clock limit every phase has margin; above it the windows hold.
TEST(Electrical, PhaseWindowsApplyAboveHalfTheModeLimit)
{
    Host h("uhs-sdr104");
    to_sdr104(h);
    const PhaseWindow w = h.card->profile().sample_windows[unsigned(Timing::Sdr104)];
    const unsigned outside = (w.first + w.count) % kPhaseCount;
    h.card->set_drive_phase(10);
    h.card->set_sample_phase(outside);
    h.card->set_clock(104'000'000);
    EXPECT_EQ(h.cmd(13, uint32_t(h.card->rca()) << 16).status, CommandStatus::Ok);
    h.card->set_clock(105'000'000);
    EXPECT_EQ(h.cmd(13, uint32_t(h.card->rca()) << 16).status, CommandStatus::CrcError);
}

TEST(Electrical, DrivePhaseOutsideWindowLosesCommandsAndFlagsCrc)
{
    Host h("uhs-sdr104");
    to_sdr104(h);
    h.card->set_sample_phase(28);
    const PhaseWindow w = h.card->profile().drive_windows[unsigned(Timing::Sdr104)];
    h.card->set_drive_phase((w.first + w.count) % kPhaseCount); // first bad phase
    EXPECT_EQ(h.cmd(13, uint32_t(h.card->rca()) << 16).status, CommandStatus::Timeout);
    h.card->set_drive_phase(w.first);
    EXPECT_TRUE(h.status() & status::kComCrcError);
}

TEST(Electrical, ClockAboveModeLimitGarblesResponses)
{
    Host h("sdhc");
    h.identify();
    h.card->set_clock(50'000'000); // still in default speed
    EXPECT_EQ(h.cmd(13, uint32_t(h.card->rca()) << 16).status, CommandStatus::Timeout);
    h.card->set_clock(25'000'000);
    h.status();
    h.r1(6, 0x80FFFFF1); // high speed
    h.read(64);
    EXPECT_EQ(h.card->mode(), Timing::HighSpeed);
    h.card->set_clock(50'000'000);
    EXPECT_EQ(h.cmd(13, uint32_t(h.card->rca()) << 16).status, CommandStatus::Ok);
}

TEST(Electrical, ProfileMaxClockCapsEveryMode)
{
    CardProfile p = profile("uhs-sdr104");
    p.max_clock_hz = 150'000'000;
    Host h(p);
    to_sdr104(h);
    h.card->set_sample_phase(28);
    h.card->set_drive_phase(10);
    EXPECT_EQ(h.cmd(13, uint32_t(h.card->rca()) << 16).status, CommandStatus::Timeout);
    h.card->set_clock(150'000'000);
    EXPECT_EQ(h.cmd(13, uint32_t(h.card->rca()) << 16).status, CommandStatus::Ok);
}

TEST(Electrical, BusWidthMismatchIsDataCrc)
{
    Host h("sdhc");
    h.identify();
    h.r1(17, 0);
    h.card->set_bus_width(4); // the card is still on one line
    h.read(512, DataStatus::CrcError);
    h.acmd(6, 2);
    h.r1(17, 0);
    h.read(512, DataStatus::Ok);
    h.card->set_bus_width(1);
    h.r1(24, 0);
    EXPECT_EQ(h.write(std::vector<uint8_t>(512)).status, DataStatus::CrcError);
}

TEST(Electrical, DdrTimingMustMatchCardMode)
{
    Host h("uhs-ddr50");
    h.identify_sd();
    h.four_bit();
    h.card->set_timing(Timing::Ddr50);
    h.card->set_sample_phase(12);
    h.r1(17, 0);
    h.read(512, DataStatus::CrcError); // card still single data rate
}

TEST(Electrical, VoltageSwitchDrivesLinesLowThenReleases)
{
    Host h("uhs-sdr50");
    ASSERT_TRUE(h.sd_ready() & ocr::kS18a);
    h.r1(11, 0);
    EXPECT_FALSE(h.card->lines().cmd);
    EXPECT_EQ(h.card->lines().dat & 0x0F, 0);
    h.card->set_clock(0);
    h.card->set_signalling(Voltage::V1_8);
    h.clock.advance_by(5'000'000);
    h.card->set_clock(400'000);
    EXPECT_EQ(h.card->lines().dat & 0x0F, 0);
    h.clock.advance_by(1'000'000);
    EXPECT_TRUE(h.card->lines().cmd);
    EXPECT_EQ(h.card->lines().dat & 0x0F, 0x0F);
    EXPECT_EQ(h.card->signalling(), Voltage::V1_8);
}

TEST(Electrical, VoltageSwitchWithoutLevelChangeLeavesCardDead)
{
    Host h("uhs-sdr50");
    h.sd_ready();
    h.r1(11, 0);
    h.card->set_clock(0);
    h.clock.advance_by(10'000'000);
    h.card->set_clock(400'000); // host forgot 1.8 V
    h.clock.advance_by(10'000'000);
    EXPECT_FALSE(h.card->lines().cmd);
    EXPECT_EQ(h.cmd(2, 0).status, CommandStatus::Timeout);
    h.card->set_power(false, Voltage::V3_3);
    h.card->set_signalling(Voltage::V3_3);
    h.power_on();
    h.identify_sd();
    EXPECT_EQ(h.card->state(), CardState::Tran);
}

TEST(Electrical, PowerOffLosesStateButKeepsMedia)
{
    Host h("sdhc");
    h.identify();
    const std::vector<uint8_t> data(512, 0xC3);
    h.r1(24, 1);
    h.write(data);
    h.wait_idle();
    h.card->set_power(false, Voltage::V3_3);
    EXPECT_EQ(h.cmd(13, uint32_t(h.card->rca()) << 16).status, CommandStatus::Timeout);
    h.power_on();
    EXPECT_EQ(h.card->state(), CardState::Idle);
    EXPECT_EQ(h.card->rca(), 0);
    EXPECT_EQ(h.cmd(13, 0).status, CommandStatus::Timeout); // not in a state that answers
    h.identify();
    h.r1(17, 1);
    EXPECT_EQ(h.read(512), data);
}

TEST(Electrical, BusTimeFollowsClockWidthAndDdr)
{
    // 512 bytes on 4 lines: 1024 clocks + start, CRC16 and end.
    EXPECT_EQ(block_time(512, 4, false, 50'000'000), clock_time(1024 + 18, 50'000'000));
    EXPECT_EQ(block_time(512, 4, true, 50'000'000), clock_time(512 + 18, 50'000'000));
    EXPECT_EQ(block_time(512, 1, false, 25'000'000), clock_time(4096 + 18, 25'000'000));
    EXPECT_EQ(command_time(ResponseType::R1, 400'000), clock_time(48 + 8 + 8 + 48, 400'000));
    EXPECT_EQ(command_time(ResponseType::R2, 400'000), clock_time(48 + 8 + 8 + 136, 400'000));
}

TEST(Electrical, SequentialReadApproachesBusLimit)
{
    Host h("sdhc");
    h.identify();
    h.to_speed(1, Timing::HighSpeed, 50'000'000);
    const auto start = h.clock.now();
    h.r1(18, 0);
    for (int i = 0; i < 2048; ++i)
        h.read(512);
    h.r1(12, 0);
    const double seconds = double(h.clock.now() - start) / 1e9;
    const double mbps = 2048 * 512 / seconds / 1e6;
    EXPECT_GT(mbps, 22.0); // high speed, 4 bits: 25 MB/s on the wire
    EXPECT_LT(mbps, 25.0);
}

} // namespace
} // namespace cardtest
