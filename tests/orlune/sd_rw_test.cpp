// Reads and writes through the child disk, byte for byte against the card's
// store, on every data path (programmed I/O, one-page and multi-page mapped
// chunks, ADMA, transfers longer than the ADMA table); the continuous
// transfer and its stop; removal during I/O; clock-reduction recovery.
#include <algorithm>

#include <orlune/sd/sd_card.h>

#include "pq_sd_fixture.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::cards::FaultPhase;
using hwsim::pq::Variant;

class PqSdRw : public pq_test::PqSdTest {
protected:
    // Sleeps the test's thread for `ms` of virtual time.
    static void wait_ms(LONGLONG ms)
    {
        LARGE_INTEGER t;
        t.QuadPart = -ms * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
    size_t count_writes(uint32_t reg)
    {
        size_t n = 0;
        for (const auto& e : reader->journal().entries())
            n += e.access == hwsim::pq::Access::write && e.addr == reg;
        return n;
    }
    size_t count_commands(uint32_t index)
    {
        const auto seen = commands_seen();
        return size_t(std::count(seen.begin(), seen.end(), index));
    }
};

struct Path {
    const char* name;
    Variant chip;
    std::vector<pq_test::Setting> settings;
};

const Path kPaths[] = {
        {"pq10 one-page chunks", hwsim::pq::kPq10, {}},
        {"pq20 mapped chunks", hwsim::pq::kPq20, {{u"uExtPq20DisableADma", 1}}},
        {"pq20 one-page chunks", hwsim::pq::kPq20, {{u"uExtPq20DisableADma", 1}, {u"uExtPq20DisablePageCnt", 1}}},
        {"pq20 ADMA", hwsim::pq::kPq20, {}},
        {"pq50 ADMA", hwsim::pq::kPq50C8, {}},
        {"pq20 programmed I/O", hwsim::pq::kPq20, {{u"uSdExtForcePio", 1}}},
        {"pq20 single requests", hwsim::pq::kPq20, {{u"uSdExtTuneUpSpeed", 0}}},
};

class PqSdRwPath : public PqSdRw, public ::testing::WithParamInterface<size_t> {};

// Each path writes and reads runs of several sizes and alignments, a run of
// 5000 blocks (more pages than the adapter maps at once: the ADMA path moves
// it in pieces, each its own table; the disk class sends it as five SRBs over
// one MDL), and a split run that ends on the card's last sector.
TEST_P(PqSdRwPath, MovesTheBytesExactly)
{
    const Path& p = kPaths[GetParam()];
    const std::vector<Run> runs = {{0, 1}, {1, 8}, {9, 129}, {1000, 300}, {2000, 5000}, {7000, 2}};
    {
        SCOPED_TRACE(p.name);
        plug(p.chip);
        hwsim::cards::SdCard* card = make_card("uhs-sdr104");
        reader->insert_sd(card);
        run([&] {
            ntsim_test::StandInDisk* disk = start_disk(p.settings);
            ASSERT_NE(disk, nullptr);
            ASSERT_EQ(disk->max_transfer(), 0x80000u) << "pieces of 1024 blocks";
            expect_round_trips(disk, runs, [&](ULONG lba, ULONG blocks) { return stored(card, lba, blocks); });
            // A split request that ends on the card's last sector.
            const ULONG end = pdx()->media_card.capacity;
            expect_round_trips(disk, {{end - 1100, 1100}},
                               [&](ULONG lba, ULONG blocks) { return stored(card, lba, blocks); });
            if (std::string(p.name).find("ADMA") != std::string::npos) {
                EXPECT_GE(count_writes(0x10), 2 * runs.size() + 2) << "the 5000-block runs took two tables each";
            }
            stop_disk();
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PqSdRwPath, ::testing::Range(size_t(0), std::size(kPaths)));

// Sequential requests of one direction continue one CMD18; the stop comes a
// second after the last; a single sector uses CMD17 and leaves nothing open.
TEST_F(PqSdRw, ContinuousTransferAndItsStop)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* card = make_card("sdhc");
    reader->insert_sd(card);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        std::vector<UCHAR> data;
        const size_t cmd18 = count_commands(18), cmd12 = count_commands(12);
        EXPECT_EQ(disk->read(0, 128, 512, &data).status, STATUS_SUCCESS);
        EXPECT_EQ(disk->read(128, 128, 512, &data).status, STATUS_SUCCESS);
        EXPECT_EQ(count_commands(18), cmd18 + 1);
        EXPECT_EQ(count_commands(12), cmd12);
        EXPECT_EQ(pdx()->sd->cont_opcode, 18u);
        wait_ms(1500);
        EXPECT_EQ(count_commands(12), cmd12 + 1) << "the idle stop";
        EXPECT_EQ(pdx()->sd->cont_opcode, 0u);

        // Not continuing: CMD12, then a new command.
        EXPECT_EQ(disk->read(0, 64, 512, &data).status, STATUS_SUCCESS);
        EXPECT_EQ(disk->write(64, pattern(4, 3), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(count_commands(12), cmd12 + 2);
        EXPECT_EQ(count_commands(25), 1u);
        EXPECT_EQ(stored(card, 64, 4), pattern(4, 3));

        // One sector: CMD17, nothing stays open.
        wait_ms(1500);
        const size_t cmd12_now = count_commands(12);
        EXPECT_EQ(disk->read(500, 1, 512, &data).status, STATUS_SUCCESS);
        EXPECT_EQ(count_commands(17), 1u);
        EXPECT_EQ(pdx()->sd->cont_opcode, 0u);
        wait_ms(1500);
        EXPECT_EQ(count_commands(12), cmd12_now) << "nothing to stop";
        stop_disk();
    });
}

// A CRC error or a time-out fails the request with the read/write sense and
// re-initialises the card at the next lower clock; the next request works.
// At the bottom of the SD clock table the card is declared in error.
TEST_F(PqSdRw, TransferErrorsLowerTheClock)
{
    plug(hwsim::pq::kPq50C8);
    hwsim::cards::SdCard* card = make_card("uhs-sdr104");
    reader->insert_sd(card);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(pdx()->sd->clock, 208000u);
        EXPECT_EQ(reader->card_clock_hz(), 208000000u) << "the PLL at 416 MHz, halved";
        EXPECT_EQ(card->conditions().clock_hz, 208000000u);
        struct Step {
            Fault fault;
            ULONG clock_after;
        };
        Fault crc;
        crc.kind = FaultKind::DataCrc;
        crc.command = 18;
        crc.phase = FaultPhase::Data;
        crc.block = 2;
        Fault silent;
        silent.kind = FaultKind::NoResponse;
        silent.command = 18;
        const Step steps[] = {{crc, 194000}, {silent, 130000}};
        std::vector<UCHAR> data;
        for (const Step& s : steps) {
            card->faults().add(s.fault);
            const ntsim_test::SrbResult r = disk->read(3000, 16, 512, &data);
            EXPECT_EQ(r.status, STATUS_IO_DEVICE_ERROR);
            ASSERT_GE(r.sense.size(), 14u);
            EXPECT_EQ(r.sense[2], SCSI_SENSE_NOT_READY);
            EXPECT_EQ(r.sense[12], 0xFF);
            EXPECT_EQ(pdx()->sd->clock, s.clock_after);
            // The re-initialised card is a new medium to the disk (reported once).
            EXPECT_EQ(test_unit_ready(disk).sense.at(12), 0x28);
            EXPECT_EQ(disk->read(3000, 16, 512, &data).status, STATUS_SUCCESS);
        }
        // A failure at 20 MHz cannot lower the clock: no medium until the next card.
        pdx()->sd->sd_err_init_clk = 0;
        card->faults().clear();
        Fault again = silent;
        again.times = 0;
        card->faults().add(again);
        for (int i = 0; i < 12 && (pdx()->media_card.flags & MEDIA_CARD_PRESENT); ++i) {
            test_unit_ready(disk);
            disk->read(3000, 16, 512, &data);
        }
        EXPECT_EQ(pdx()->media_card.flags & MEDIA_CARD_PRESENT, 0u);
        EXPECT_LE(pdx()->sd->clock, 20000u);
        const ntsim_test::SrbResult r = test_unit_ready(disk);
        ASSERT_GE(r.sense.size(), 13u);
        EXPECT_EQ(r.sense[12], 0x3A) << "no medium";
        stop_disk();
    });
}

// A card that never finishes programming a block, with software time-outs
// far longer: the chip's hardware time-out (0x69, 125 counts of 2 ms) ends
// the write as a failure within a fraction of a second, and the card, once
// re-initialised, takes the next write.
TEST_F(PqSdRw, AWriteTheCardNeverFinishesEndsAtTheChipsTimeOut)
{
    constexpr ULONG kSoftwareTimeoutSeconds = 120;
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* card = make_card("sdhc");
    reader->insert_sd(card);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk(
            {{u"uSdExtTimeoutShortIo", kSoftwareTimeoutSeconds}, {u"uSdExtTimeoutLongIo", kSoftwareTimeoutSeconds}});
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(reader->hw_timeout(), 250 * 1000000LL);
        Fault busy;
        busy.kind = FaultKind::Busy; // programming without end
        busy.command = 25;
        busy.phase = FaultPhase::Data;
        card->faults().add(busy);
        const ULONGLONG before = KeQueryInterruptTime();
        EXPECT_EQ(disk->write(600, pattern(8, 3), 512).status, STATUS_IO_DEVICE_ERROR);
        const ULONGLONG took_ms = (KeQueryInterruptTime() - before) / 10000;
        EXPECT_GE(took_ms, 250u);
        EXPECT_LT(took_ms, 2000u) << "the chip ended the write, not the software time-out";
        card->faults().clear();
        test_unit_ready(disk);
        const std::vector<UCHAR> data = pattern(8, 4);
        ASSERT_EQ(disk->write(600, data, 512).status, STATUS_SUCCESS);
        EXPECT_EQ(stored(card, 600, 8), data);
        stop_disk();
    });
}

// The card leaves the slot in the middle of a long write: the request
// completes with an error, the medium is gone, and the next request is
// refused at once.
class PqSdRemoval : public PqSdRw, public ::testing::WithParamInterface<Variant> {};

TEST_P(PqSdRemoval, DuringIo)
{
    {
        plug(GetParam());
        hwsim::cards::SdCard* card = make_card("sdhc");
        reader->insert_sd(card);
        run([&] {
            ntsim_test::StandInDisk* disk = start_disk();
            ASSERT_NE(disk, nullptr);
            machine.scheduler().schedule_in(2'000'000, [&] { reader->remove_sd(); });
            const ntsim_test::SrbResult r = disk->write(0, pattern(4000, 9), 512);
            EXPECT_EQ(r.status, STATUS_IO_DEVICE_ERROR);
            wait_ms(100);
            EXPECT_EQ(pdx()->media_card.flags & MEDIA_CARD_PRESENT, 0u);
            std::vector<UCHAR> data;
            EXPECT_NE(disk->read(0, 8, 512, &data).status, STATUS_SUCCESS);
            stop_disk();
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, PqSdRemoval, ::testing::Values(hwsim::pq::kPq10, hwsim::pq::kPq50C8));

} // namespace
