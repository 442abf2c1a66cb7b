// A block a failed xD write leaves behind (programmed part of the way, carrying its logical
// block, kept out of the ring) must never outrank a later write of that logical block: the
// spare bytes carry no age, so the next table build took it for the unfinished copy of the
// later block and merged its pages (erased bytes, or the failed write's) over the data a
// write had been acknowledged for. Each case fails one page program on the way, lets a
// later write of the same logical block succeed, seats the card again (the tables are built
// from the card) and reads back what the last acknowledged write wrote.
#include "e2e_xd_fixture.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::cards::XdCard;

constexpr ULONG BLOCK_SECTORS = 32; // the card here: 32 pages a block

struct GivenUpCase {
    const char* what;
    bool written_before;      // logical block 0 holds a write before the failing one
    unsigned failing_program; // the program, counted from the failing write's start, that fails
    bool failing_write_acked; // the write that meets the failure still succeeds
};

class XdGivenUpBlock : public e2e_xd::XdReaderTest, public ::testing::WithParamInterface<GivenUpCase> {
public:
    void fail_program(unsigned occurrence)
    {
        with_card([&](XdCard& c) {
            Fault f;
            f.kind = FaultKind::CardError;
            f.command = XdCard::kOpProgram;
            f.occurrence = occurrence;
            c.faults().add(f);
        });
    }
};

TEST_P(XdGivenUpBlock, NeverOutranksALaterWrite)
{
    const GivenUpCase c = GetParam();
    run_xd(0x73, [&] {
        if (c.written_before) {
            ASSERT_EQ(write(0, pattern(BLOCK_SECTORS * 512, 1)).srb_status, SRB_STATUS_SUCCESS) << failures();
        }
        fail_program(c.failing_program);
        std::vector<UCHAR> last = pattern(BLOCK_SECTORS * 512, 2);
        const bool acked = write(0, last).srb_status == SRB_STATUS_SUCCESS;
        ASSERT_EQ(acked, c.failing_write_acked) << failures();
        if (!acked) {
            last = pattern(BLOCK_SECTORS * 512, 3);
            ASSERT_EQ(write(0, last).srb_status, SRB_STATUS_SUCCESS) << failures();
        }
        ASSERT_TRUE(reinsert()) << failures();
        std::vector<UCHAR> back;
        ASSERT_EQ(read(0, USHORT(BLOCK_SECTORS), &back).srb_status, SRB_STATUS_SUCCESS) << failures();
        EXPECT_EQ(back, last);
    });
}

const GivenUpCase kCases[] = {
    // The lookup of a logical block without a block writes a ring block fresh; its fifth
    // page fails, the next ring block takes the fresh pages and the write goes on.
    {"fresh_block_of_a_lookup", false, 5, true},
    // The write's own new block fails at its tenth page: the write fails, the next one holds.
    {"new_block_of_a_failed_write", true, 10, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, XdGivenUpBlock, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GivenUpCase>& info) { return std::string(info.param.what); });

} // namespace
