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

// A data fault armed while an open-ended transfer of its command runs strikes that
// transfer's aimed block if it is still to come (the transfer is the first occurrence);
// one armed past its block waits for the next transfer. Reads and writes alike.
TEST(Faults, DataFaultArmedDuringAnOpenTransfer)
{
    struct Case {
        uint8_t command;
        unsigned block;     // the block the fault aims at
        bool strikes_open;  // the aimed block is still to come in the open transfer
    } cases[] = {{18, 3, true}, {25, 3, true}, {18, 1, false}, {25, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "CMD" << int(c.command) << " block " << c.block);
        Host h("sdhc");
        h.identify();
        const bool write = c.command == 25;
        unsigned moved = 0; // blocks moved in all, for the failure message
        auto move = [&](DataStatus want) {
            SCOPED_TRACE(testing::Message() << "block " << moved++ << " of both transfers");
            if (write)
                EXPECT_EQ(h.write(std::vector<uint8_t>(512, 7)).status, want);
            else
                h.read(512, want);
        };
        h.r1(c.command, 0);
        move(DataStatus::Ok);
        move(DataStatus::Ok);
        h.card->faults().add({.kind = FaultKind::DataCrc, .command = c.command, .phase = FaultPhase::Data, .block = c.block});
        move(DataStatus::Ok); // block 2
        move(c.strikes_open ? DataStatus::CrcError : DataStatus::Ok);
        h.r1(12, 0);
        h.wait_idle();
        // The next transfer is the fault's first occurrence only when the open one was not.
        // (A write's dropped block is the next one again: the transfer stops there.)
        h.r1(c.command, 0);
        for (unsigned b = 0; b <= c.block; b++)
            move(!c.strikes_open && b == c.block ? DataStatus::CrcError : DataStatus::Ok);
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
