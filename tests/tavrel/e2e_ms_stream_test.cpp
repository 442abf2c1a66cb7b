// Memory Stick PRO-family reads and writes as streams: the command left open across
// requests that continue it and closed (STOP) on a break, the 0xFE00-sector cap of one
// command, the 2K commands for aligned runs; a card pulled in the middle of a transfer;
// recovery from bus faults; an over-current of the Memory Stick slot.
#include "e2e_ms_fixture.h"

#include <hwsim/cards/faults.h>

#include "tavrel/core/cr_regs.h"

namespace {

using e2e_ms::MsReaderTest;
using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::kc::ChipId;

constexpr UCHAR CMD_READ = 0x20, CMD_WRITE = 0x21, CMD_READ_2K = 0x27, CMD_WRITE_2K = 0x28;
constexpr UCHAR TPC_READ_LONG = 0x02, TPC_READ_2K = 0x05, TPC_EX_SET_CMD = 0x09;

struct Request {
    bool write;
    ULONG lba;
    USHORT blocks;
};

struct StreamCase {
    const char* name;
    const char* card;
    std::vector<Request> requests;
    unsigned commands;  // EX_SET_CMDs the card saw
    unsigned stops;     // STOPs that closed an open command
    UCHAR last_cmd;     // the last command and its count
    ULONG last_count;   // 0: not checked
};

class MsStream : public MsReaderTest, public ::testing::WithParamInterface<StreamCase> {};

// Every request moves its bytes; the card counts the commands and STOPs, and never sees a
// command while one is open or data beyond a command's count.
TEST_P(MsStream, CommandsOpenAndCloseAsTheStreamRuns)
{
    const StreamCase& c = GetParam();
    run_ms({}, profile(c.card), [&] {
        const hwsim::cards::MsCard::Stats before = stats();
        int seed = 0;
        for (const Request& r : c.requests) {
            const std::vector<UCHAR> data = pattern(size_t(r.blocks) * 512, ++seed);
            if (r.write) {
                ASSERT_EQ(write(r.lba, data).srb_status, SRB_STATUS_SUCCESS) << r.lba;
                EXPECT_EQ(ms_bytes(r.lba, ULONG(data.size())), data) << r.lba;
            } else {
                std::vector<UCHAR> back;
                ASSERT_EQ(read(r.lba, r.blocks, &back).srb_status, SRB_STATUS_SUCCESS) << r.lba;
                EXPECT_EQ(back, ms_bytes(r.lba, ULONG(back.size()))) << r.lba;
            }
        }
        const hwsim::cards::MsCard::Stats after = stats();
        EXPECT_EQ(after.ex_set_cmds - before.ex_set_cmds, c.commands);
        EXPECT_EQ(after.stops - before.stops, c.stops);
        EXPECT_EQ(after.violations, 0u);
        EXPECT_EQ(after.last_cmd, c.last_cmd);
        if (c.last_count != 0) {
            EXPECT_EQ(after.last_count, c.last_count);
        }
    });
}

// 0xFE00 sectors: one open command covers 31 requests of 2048; the 32nd needs a new one.
std::vector<Request> run_of(bool write, ULONG lba, unsigned requests, USHORT blocks)
{
    std::vector<Request> out;
    for (unsigned i = 0; i < requests; i++)
        out.push_back({write, lba + i * blocks, blocks});
    return out;
}

const StreamCase streams[] = {
    // Aligned runs on a card with the 8-bit bus go as 2K commands, opened for 0xFE00.
    {"SequentialWritesShareOneCommand", "ms-pro-hg", run_of(true, 0, 8, 256), 1, 0, CMD_WRITE_2K, 0xFE00},
    {"SequentialReadsShareOneCommand", "ms-xc", run_of(false, 4096, 8, 256), 1, 0, CMD_READ_2K, 0xFE00},
    // A PRO card has no 2K mode.
    {"ProCardUsesPageCommands", "ms-pro", run_of(false, 4096, 4, 64), 1, 0, CMD_READ, 0xFE00},
    // Unaligned starts or counts leave the 2K mode.
    {"UnalignedRunUsesPageCommands", "ms-pro-hg", run_of(true, 1, 3, 33), 1, 0, CMD_WRITE, 0xFE00},
    // A gap, a change of direction and a change of mode each close the open command.
    {"GapStopsTheCommand", "ms-pro-hg", {{false, 0, 64}, {false, 128, 64}}, 2, 1, CMD_READ_2K, 0xFE00},
    {"DirectionChangeStopsTheCommand", "ms-pro-hg", {{false, 0, 64}, {true, 64, 64}}, 2, 1, CMD_WRITE_2K, 0xFE00},
    {"ModeChangeStopsTheCommand", "ms-pro-hg", {{false, 0, 64}, {false, 64, 33}}, 2, 1, CMD_READ, 0xFE00},
    // Short requests are commands of their own, never left open.
    {"ShortRequestsCloseThemselves", "ms-pro-hg", {{false, 0, 8}, {false, 8, 8}, {false, 16, 8}}, 3, 0, CMD_READ_2K, 8},
    // The cap: 31 requests of 2048 sectors fit one command, the 32nd opens another.
    {"CapOf0xFE00Sectors", "ms-pro-hg", run_of(false, 0, 32, 2048), 2, 1, CMD_READ_2K, 0xFE00},
    // Near the end the command covers only what the card has left.
    {"EndOfTheCard", "ms-pro", {{false, 2097152 - 64, 32}, {false, 2097152 - 32, 32}}, 1, 0, CMD_READ, 64},
};

INSTANTIATE_TEST_SUITE_P(Streams, MsStream, ::testing::ValuesIn(streams),
                         [](const auto& info) { return std::string(info.param.name); });

class MsCardEvents : public MsReaderTest {};

// The card leaves in the middle of a long write: the request fails with its sense, the
// disk reports no medium, and the card inserted again serves.
TEST_F(MsCardEvents, RemovalMidTransfer)
{
    run_ms({}, profile("ms-pro-hg"), [&] {
        ntsim_test::SrbResult result;
        PKTHREAD caller = kernel.start_thread("caller", [&] { result = write(0, pattern(8192 * 512, 5)); });
        tav_delay_ms(20);
        remove_ms();
        KeWaitForSingleObject(caller, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(SRB_STATUS(result.srb_status), SRB_STATUS_ERROR);
        EXPECT_TRUE(result.srb_status & SRB_STATUS_AUTOSENSE_VALID);
        bool gone = false;
        for (int i = 0; i < 50 && !gone; i++) {
            const ntsim_test::SrbResult tur = test_unit_ready();
            gone = tur.sense.size() > 12 && (tur.sense[2] & 0x0F) == 0x02 && tur.sense[12] == 0x3A;
            tav_delay_ms(100);
        }
        EXPECT_TRUE(gone) << "no medium once the card is gone";
        EXPECT_EQ(stats().violations, 0u);
        insert_ms();
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(256 * 512, 6);
        ASSERT_EQ(write(512, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ms_bytes(512, ULONG(data.size())), data);
    });
}

// A stop of the reader with a write command left open (the stream would go on): the
// command is closed with its STOP before the stop lets the card go, as a break in the
// stream closes it. Only the SD card's open write was ended there.
TEST_F(MsCardEvents, StopClosesAnOpenWrite)
{
    run_ms({}, profile("ms-pro-hg"), [&] {
        const std::vector<UCHAR> data = pattern(64 * 512, 7);
        ASSERT_EQ(write(0, data).srb_status, SRB_STATUS_SUCCESS);
        const unsigned stops = stats().stops;
        ASSERT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(stats().stops, stops + 1) << "the open write was not closed";
        EXPECT_EQ(stats().violations, 0u);
        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
        std::vector<UCHAR> back;
        ASSERT_EQ(read(0, 64, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
}

struct FaultCase {
    const char* name;
    Fault fault;
    bool recovered;   // the request itself succeeds (the driver retried)
    bool slower;      // the clock went down after the fault
};

class MsFaults : public MsReaderTest, public ::testing::WithParamInterface<FaultCase> {};

// A fault in a read: a CRC error or a ready time-out in the data lowers the clock and the
// read is retried; a refused command (CMDNK) opened nothing and is sent again; ERR in the
// data fails that request with its sense. Either way the open command is closed cleanly
// and the card serves the next request byte for byte.
TEST_P(MsFaults, ReadRecovers)
{
    const FaultCase& c = GetParam();
    run_ms({}, profile("ms-pro-hg"), [&] {
        const ULONG clock = ms_block_of()->ms_clock;
        const std::vector<UCHAR> data = pattern(512 * 512, 8);
        ASSERT_EQ(write(2048, data).srb_status, SRB_STATUS_SUCCESS);
        {
            // Occurrences count from the card's start: an EX_SET_CMD fault strikes the next one.
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            Fault f = c.fault;
            if (f.command == TPC_EX_SET_CMD)
                f.occurrence += ms().stats().ex_set_cmds;
            ms().faults().add(f);
        }
        std::vector<UCHAR> back;
        const ntsim_test::SrbResult r = read(2048, 256, &back);
        if (c.recovered) {
            EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(back, std::vector<UCHAR>(data.begin(), data.begin() + 256 * 512));
        } else {
            EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
            EXPECT_TRUE(r.srb_status & SRB_STATUS_AUTOSENSE_VALID);
        }
        if (c.slower)
            EXPECT_LT(ms_block_of()->ms_clock, clock);
        else
            EXPECT_EQ(ms_block_of()->ms_clock, clock);
        EXPECT_TRUE(ms_record()->flags & CARD_READY);
        ASSERT_EQ(read(2048, 512, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_EQ(stats().violations, 0u);
    });
}

Fault on(FaultKind kind, UCHAR tpc, unsigned occurrence)
{
    Fault f;
    f.kind = kind;
    f.command = tpc;
    f.occurrence = occurrence;
    return f;
}

const FaultCase faults[] = {
    {"CrcInTheData", on(FaultKind::ResponseCrc, TPC_READ_2K, 10), true, true},
    {"ReadyTimeOut", on(FaultKind::NoResponse, TPC_READ_2K, 10), true, true},
    {"CommandNotAcknowledged", on(FaultKind::CommandNotAcknowledged, TPC_EX_SET_CMD, 1), true, false},
    {"CardError", on(FaultKind::CardError, TPC_READ_2K, 10), false, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, MsFaults, ::testing::ValuesIn(faults),
                         [](const auto& info) { return std::string(info.param.name); });

// An over-current of the Memory Stick slot is handled as one of the SD slot: the card's
// output goes off, the card is marked, the slot loses power; a new card serves again.
class MsOverCurrent : public MsReaderTest, public ::testing::WithParamInterface<ChipId> {};

TEST_P(MsOverCurrent, CardIsSwitchedOffAndMarked)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam();
    run_ms(setup, profile("ms-pro"), [&] {
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().inject_over_current(false);
        }
        for (int i = 0; i < 50 && !(ms_record()->flags & CARD_OVER_CURRENT); i++)
            tav_delay_ms(100);
        EXPECT_TRUE(ms_record()->flags & CARD_OVER_CURRENT);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            EXPECT_EQ(chip().regs().peek(REG_CARD_OE) & 0x08, 0);
            EXPECT_FALSE(chip().sd_slot_powered());
        }
        std::vector<UCHAR> back;
        EXPECT_NE(read(0, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        remove_ms();
        tav_delay_ms(1000);
        insert_ms();
        ASSERT_TRUE(wait_ready());
        EXPECT_FALSE(ms_record()->flags & CARD_OVER_CURRENT);
        EXPECT_EQ(read(0, 8, &back).srb_status, SRB_STATUS_SUCCESS);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, MsOverCurrent, ::testing::Values(ChipId::kc31a, ChipId::kc41, ChipId::kc42, ChipId::kc51));

} // namespace
