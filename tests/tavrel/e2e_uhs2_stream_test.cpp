// Whether a UHS-II read or write opens a stream (a pre-read or pre-write left open for the
// next sequential request, its transfer length the open-ended 0x400000 blocks) or runs as
// a normal transfer: more than 64 blocks, a whole number of N_FCU (64 on kc42), not within
// 4096 sectors of the card's end; in special sequence mode any request of more than 64
// blocks reads as a stream. Either way the data land byte for byte. A pre-read or
// pre-write is continued only while it stays within its 0x400000 blocks: the request that
// would take it past them closes it and opens a new one.
#include "e2e_sd_fixture.h"
#include "tavrel/core/cards/sd40.h"

namespace {

using hwsim::kc::Access;
using hwsim::kc::ChipId;

struct stream_case {
    const char* name;
    bool write;
    USHORT count;
    ULONG end_gap; // sectors between the request's end and the card's end (0: far from it)
    bool special;  // special sequence mode
    bool stream;
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

const stream_case cases[] = {
    {"Read64Normal", false, 64, 0, false, false},
    {"Read128Stream", false, 128, 0, false, true},
    {"Read96NotNfcuMultipleNormal", false, 96, 0, false, false},
    {"Read128AtTheEndNormal", false, 128, 4096, false, false},
    {"Read128JustClearOfTheEndStream", false, 128, 4097, false, true},
    {"Write64Normal", true, 64, 0, false, false},
    {"Write128Stream", true, 128, 0, false, true},
    {"Write96NotNfcuMultipleNormal", true, 96, 0, false, false},
    {"Write128AtTheEndNormal", true, 128, 4096, false, false},
    {"SpecialRead96Stream", false, 96, 0, true, true},
    {"SpecialRead64Normal", false, 64, 0, true, false},
};

class StreamJournal : public e2e_sd::SdReaderTest {
protected:
    // The UHS-II block was given the open-ended stream length since `from`.
    bool stream_length_since(size_t from)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        const auto j = chip().journal().entries();
        for (size_t i = from; i < j.size(); i++)
            if (j[i].access == Access::batch_write && j[i].addr == SD40_TLEN + 2 &&
                j[i].value == ((SD40_STREAM_BLOCKS >> 16) & 0xFF))
                return true;
        return false;
    }
    // The stream's own count stands just short of its length (moving 2 GiB through the
    // simulation to get there would take minutes): a sequential request that still fits
    // continues the stream without a command, the next one that would pass the length closes
    // it and opens a new stream; every block lands where it belongs.
    void run_past_length(bool write)
    {
        reader_test::ReaderSetup setup;
        setup.chip = ChipId::kc42;
        setup.card = "uhs2-b";
        run_sd(setup, [&] {
            const ULONG lba = 100000, run = 128;
            const ULONG open = write ? SD_SEQ_PRE_WRITE : SD_SEQ_PRE_READ;
            ULONG& moved = write ? sd()->sd40_seq_wr_sectors : sd()->sd40_seq_rd_sectors;
            const std::vector<UCHAR> data = pattern(4 * run * reader_test::BLOCK, write ? 5 : 3);
            if (!write)
                fill_card(lba, data);
            std::vector<UCHAR> all;
            // `blocks` from block `first` of the pattern, moved through the disk.
            const auto move = [&](ULONG first, ULONG blocks) {
                if (write) {
                    const auto at = data.begin() + first * reader_test::BLOCK;
                    const std::vector<UCHAR> piece(at, at + blocks * reader_test::BLOCK);
                    return this->write(lba + first, piece).srb_status;
                }
                std::vector<UCHAR> got;
                const UCHAR status = read(lba + first, USHORT(blocks), &got).srb_status;
                all.insert(all.end(), got.begin(), got.end());
                return status;
            };
            ASSERT_EQ(move(0, run), SRB_STATUS_SUCCESS);
            ASSERT_EQ(sd()->seq_state, open);
            moved = SD40_STREAM_BLOCKS - 2 * run;
            size_t from = mark();
            ASSERT_EQ(move(run, run), SRB_STATUS_SUCCESS);
            EXPECT_FALSE(stream_length_since(from)) << "still within the length: continued";
            EXPECT_EQ(moved, SD40_STREAM_BLOCKS - run);
            from = mark();
            ASSERT_EQ(move(2 * run, 2 * run), SRB_STATUS_SUCCESS);
            EXPECT_TRUE(stream_length_since(from)) << "past the length: a new stream";
            EXPECT_EQ(sd()->seq_state, open);
            EXPECT_EQ(moved, 2 * run);
            EXPECT_EQ(write ? card_view(lba, ULONG(data.size())) : all, data);
        });
    }
};

class E2eUhs2Stream : public StreamJournal, public ::testing::WithParamInterface<stream_case> {};

TEST_P(E2eUhs2Stream, OpensAStreamOnlyWhereTheRulesAllow)
{
    const stream_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc42;
    setup.card = "uhs2-b";
    if (c.special)
        setup.parameters = "\"SD40SpecialSeqEnable\"=dword:1\n";
    run_sd(setup, [&] {
        ASSERT_EQ(sd()->n_fcu, 64);
        const ULONG lba = c.end_gap ? ULONG(sd_record()->capacity - c.end_gap - c.count) : 100000;
        const std::vector<UCHAR> data = pattern(c.count * reader_test::BLOCK, c.count);
        if (!c.write)
            fill_card(lba, data);
        const size_t from = mark();
        std::vector<UCHAR> got;
        if (c.write)
            ASSERT_EQ(write(lba, data).srb_status, SRB_STATUS_SUCCESS);
        else
            ASSERT_EQ(read(lba, c.count, &got).srb_status, SRB_STATUS_SUCCESS);
        const ULONG open = c.write ? SD_SEQ_PRE_WRITE : SD_SEQ_PRE_READ;
        EXPECT_EQ(sd()->seq_state == open, c.stream) << "seq_state " << sd()->seq_state;
        EXPECT_EQ(stream_length_since(from), c.stream);
        if (c.write)
            EXPECT_EQ(card_view(lba, ULONG(data.size())), data);
        else
            EXPECT_EQ(got, data);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eUhs2Stream, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<stream_case>& info) { return std::string(info.param.name); });

TEST_F(StreamJournal, StreamIsNotContinuedPastItsLength) { run_past_length(false); }

TEST_F(StreamJournal, PreWriteIsNotContinuedPastItsLength) { run_past_length(true); }

} // namespace
