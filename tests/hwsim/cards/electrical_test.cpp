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

// An MMC card knows no SDR104: a host running its single-edge UHS timing at HS200 speed is
// judged by the card's HS200 clock limit and drive window, not by an SD mode's.
TEST(Electrical, MmcJudgesHostSdrTimingAsHs200)
{
    Host h("emmc51");
    h.identify_mmc();
    h.card->set_signalling(Voltage::V1_8);
    h.cmd(6, 0x03B90200u);
    h.wait_idle();
    ASSERT_EQ(h.card->mode(), Timing::Hs200);
    h.card->set_timing(Timing::Sdr104);
    const PhaseWindow hs200 = h.card->profile().drive_windows[unsigned(Timing::Hs200)];
    const PhaseWindow sdr104 = h.card->profile().drive_windows[unsigned(Timing::Sdr104)];
    h.card->set_sample_phase(h.card->profile().sample_windows[unsigned(Timing::Hs200)].first);
    h.card->set_clock(195'000'000);
    for (unsigned phase = 0; phase < kPhaseCount; ++phase) {
        if (hs200.contains(phase) == sdr104.contains(phase))
            continue; // only the phases where the two windows disagree tell them apart
        h.card->set_drive_phase(phase);
        EXPECT_EQ(h.cmd(13, 0x00100000).status, hs200.contains(phase) ? CommandStatus::Ok : CommandStatus::Timeout)
            << phase;
        h.card->set_drive_phase(hs200.first);
        h.status(); // takes the COM_CRC_ERROR of a lost frame
    }
    h.card->set_drive_phase(hs200.first);
    h.card->set_clock(201'000'000); // above HS200's 200 MHz, within SDR104's 208
    EXPECT_EQ(h.cmd(13, 0x00100000).status, CommandStatus::Timeout);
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

// Every mode takes its own highest clock and no more: at the limit a CMD13 is answered,
// 1 MHz above it the response is lost, as on a card that cannot sample that fast. SD
// default and high speed at 3.3 V, each UHS-I mode at 1.8 V, MMC legacy, high speed,
// DDR52 and HS200; the host's phases sit inside the card's windows.
TEST(Electrical, EachModeRefusesAClockAboveItsLimit)
{
    struct Case {
        const char* card;
        int sd_function;     // CMD6 access mode; -1: an MMC card
        uint8_t hs_timing;   // MMC HS_TIMING
        uint8_t bus_width;   // MMC BUS_WIDTH (6: eight lines DDR)
        Timing timing;
        uint32_t limit_hz;
        unsigned sample, drive;
    };
    const Case cases[] = {
        {"sdhc", 0, 0, 0, Timing::DefaultSpeed, 25'000'000, 0, 0},
        {"sdhc", 1, 0, 0, Timing::HighSpeed, 50'000'000, 0, 0},
        {"uhs-ddr200", 0, 0, 0, Timing::Sdr12, 25'000'000, 0, 0},
        {"uhs-ddr200", 1, 0, 0, Timing::Sdr25, 50'000'000, 0, 0},
        {"uhs-ddr200", 2, 0, 0, Timing::Sdr50, 100'000'000, 10, 0},
        {"uhs-ddr200", 3, 0, 0, Timing::Sdr104, 208'000'000, 28, 10},
        {"uhs-ddr200", 4, 0, 0, Timing::Ddr50, 50'000'000, 14, 0},
        {"uhs-ddr200", 5, 0, 0, Timing::Ddr200, 208'000'000, 22, 15},
        {"emmc51", -1, 0, 0, Timing::DefaultSpeed, 26'000'000, 0, 0},
        {"emmc51", -1, 1, 0, Timing::HighSpeed, 52'000'000, 0, 0},
        {"emmc51", -1, 1, 6, Timing::Ddr50, 52'000'000, 14, 0},
        {"emmc51", -1, 2, 2, Timing::Hs200, 200'000'000, 30, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.card) + " timing " + std::to_string(unsigned(c.timing)));
        Host h(c.card);
        if (c.sd_function >= 0) {
            h.identify_sd(c.timing != Timing::DefaultSpeed && c.timing != Timing::HighSpeed);
            h.card->set_clock(400'000);
            h.to_speed(unsigned(c.sd_function), c.timing, c.limit_hz);
        } else {
            h.identify_mmc();
            if (c.hs_timing == 2)
                h.card->set_signalling(Voltage::V1_8);
            if (c.bus_width) {
                h.cmd(6, 0x03B70000u | uint32_t(c.bus_width == 6 ? 2 : c.bus_width) << 8);
                h.wait_idle();
                h.card->set_bus_width(c.bus_width == 6 ? 8 : 1u << (c.bus_width + 2) >> 1);
            }
            if (c.hs_timing) {
                h.cmd(6, 0x03B90000u | uint32_t(c.hs_timing) << 8);
                h.wait_idle();
            }
            if (c.bus_width == 6) {
                h.cmd(6, 0x03B70600u);
                h.wait_idle();
            }
            h.card->set_timing(c.timing);
            h.card->set_clock(c.limit_hz);
        }
        ASSERT_EQ(h.card->mode(), c.timing);
        const uint32_t rca = c.sd_function >= 0 ? uint32_t(h.card->rca()) << 16 : 0x00100000;
        h.card->set_sample_phase(c.sample);
        h.card->set_drive_phase(c.drive);
        EXPECT_EQ(h.cmd(13, rca).status, CommandStatus::Ok);
        h.card->set_clock(c.limit_hz + 1'000'000);
        EXPECT_NE(h.cmd(13, rca).status, CommandStatus::Ok);
    }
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
