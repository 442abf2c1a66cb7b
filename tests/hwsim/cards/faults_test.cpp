// Faults armed by command and occurrence show up where a host looks.
#include "card_host.h"

namespace cardtest {
namespace {

uint32_t rca_arg(Host& h) { return uint32_t(h.card->rca()) << 16; }

TEST(Faults, CommandFaultsStrikeTheChosenOccurrencesOnly)
{
    struct Case {
        FaultKind kind;
        CommandStatus seen;
    } cases[] = {{FaultKind::ResponseCrc, CommandStatus::CrcError}, {FaultKind::NoResponse, CommandStatus::Timeout}};
    for (const Case& c : cases) {
        Host h("sdhc");
        h.identify();
        h.card->faults().add({.kind = c.kind, .command = 13, .occurrence = 2, .times = 2});
        EXPECT_EQ(h.cmd(13, rca_arg(h)).status, CommandStatus::Ok);
        EXPECT_EQ(h.cmd(13, rca_arg(h)).status, c.seen);
        EXPECT_EQ(h.cmd(13, rca_arg(h)).status, c.seen);
        EXPECT_EQ(h.cmd(13, rca_arg(h)).status, CommandStatus::Ok);
    }
}

TEST(Faults, AppCommandsAreKeyedApart)
{
    Host h("sdhc");
    h.identify();
    h.card->faults().add({.kind = FaultKind::NoResponse, .command = 6, .app = true});
    EXPECT_EQ(h.acmd(6, 2).status, CommandStatus::Timeout);
    EXPECT_EQ(h.acmd(6, 2).status, CommandStatus::Ok);
}

TEST(Faults, DataCrcOnChosenBlockOfEveryRetry)
{
    Host h("sdhc");
    h.identify();
    h.card->faults().add({.kind = FaultKind::DataCrc, .command = 18, .times = 0, .phase = FaultPhase::Data, .block = 1});
    for (int attempt = 0; attempt < 3; ++attempt) {
        h.r1(18, 0);
        h.read(512, DataStatus::Ok);
        h.read(512, DataStatus::CrcError);
        h.read(512, DataStatus::Ok);
        h.r1(12, 0);
    }
}

TEST(Faults, BusyThatNeverEndsHoldsDat0)
{
    Host h("sdhc");
    h.identify();
    h.card->faults().add({.kind = FaultKind::Busy, .command = 12});
    h.r1(25, 0);
    h.write(std::vector<uint8_t>(512));
    const CommandResult stop = h.cmd(12, 0);
    EXPECT_EQ(stop.busy_time, kForever);
    h.wait_idle();
    EXPECT_FALSE(h.card->lines().dat & 1);
    EXPECT_EQ(h.card->state(), CardState::Prg);
}

TEST(Faults, ReadyForDataNeverSet)
{
    Host h("sdhc");
    h.identify();
    h.card->faults().add({.kind = FaultKind::NotReadyForData, .command = 13, .times = 0});
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(h.status() & status::kReadyForData);
}

TEST(Faults, RemovalAtCommandOrDataBlock)
{
    Host h("sdhc");
    h.identify();
    h.card->faults().add({.kind = FaultKind::Removal, .command = 18, .phase = FaultPhase::Data, .block = 2});
    h.r1(18, 0);
    h.read(512);
    h.read(512);
    h.read(512, DataStatus::Timeout);
    EXPECT_FALSE(h.card->present());
    EXPECT_EQ(h.cmd(13, rca_arg(h)).status, CommandStatus::Timeout);
    h.card->insert();
    EXPECT_EQ(h.card->state(), CardState::Idle); // back powered, from the start
    h.identify();

    h.card->faults().add({.kind = FaultKind::Removal, .command = 17});
    EXPECT_EQ(h.cmd(17, 0).status, CommandStatus::Timeout);
    EXPECT_FALSE(h.card->present());
}

TEST(Faults, PowerLossMidWriteLosesStateAndUnwrittenBlocks)
{
    Host h("sdhc");
    h.identify();
    h.card->faults().add({.kind = FaultKind::PowerLoss, .command = 25, .phase = FaultPhase::Data, .block = 1});
    h.r1(25, 0);
    EXPECT_EQ(h.write(std::vector<uint8_t>(512, 1)).status, DataStatus::Ok);
    EXPECT_EQ(h.write(std::vector<uint8_t>(512, 2)).status, DataStatus::Timeout);
    EXPECT_EQ(h.card->state(), CardState::Idle);
    std::vector<uint8_t> got(1024);
    h.card->media().read(0, got.data(), got.size());
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[512], 0);
}

TEST(Faults, VoltageSwitchLineFaults)
{
    for (FaultKind k : {FaultKind::SwitchLinesStayHigh, FaultKind::SwitchLinesHeldLow}) {
        Host h("uhs-sdr104");
        h.sd_ready();
        h.card->faults().add({.kind = k, .command = 11});
        h.r1(11, 0);
        const bool low_after_cmd11 = !h.card->lines().cmd;
        h.card->set_clock(0);
        h.card->set_signalling(Voltage::V1_8);
        h.clock.advance_by(5'000'000);
        h.card->set_clock(400'000);
        h.clock.advance_by(10'000'000);
        const bool high_at_end = h.card->lines().cmd && (h.card->lines().dat & 0x0F) == 0x0F;
        if (k == FaultKind::SwitchLinesStayHigh) {
            EXPECT_FALSE(low_after_cmd11);
            EXPECT_TRUE(high_at_end);
            EXPECT_EQ(h.cmd(2, 0).status, CommandStatus::Timeout); // card still at 3.3 V
        } else {
            EXPECT_TRUE(low_after_cmd11);
            EXPECT_FALSE(high_at_end);
        }
    }
}

} // namespace
} // namespace cardtest
