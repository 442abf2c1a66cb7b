// An xD card pulled between the last page of a copy-on-write block and the next operation
// on its old block. The spare bytes carry no age, so two complete, unmarked blocks of one
// logical block cannot be told apart; the table build kept the earlier one, and a write
// already reported done (a whole-block write, or a delayed write finished later by a copy
// of its tail) was gone once the card came back. Each case writes logical block 0 over,
// pulls the card before the next operation of a kind, seats it again (the tables are
// built from the card) and reads block 0 back: every write reported done is there, and
// every sector holds the old data or the new.
#include "e2e_xd_fixture.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::cards::XdCard;

constexpr ULONG BLOCK_SECTORS = 32; // the card here: 32 pages a block
constexpr ULONG SECTOR = 512;

struct PulledCase {
    const char* what;
    XdCard::Op pulled_at; // the card leaves before the first operation of this kind
    bool delayed;         // two sectors left pending, finished by a write to another block
    FaultKind kind = FaultKind::Removal;
    unsigned occurrence = 1;
};

class XdPulledBeforeMark : public e2e_xd::XdReaderTest, public ::testing::WithParamInterface<PulledCase> {
public:
    void pull_before(const PulledCase& c)
    {
        with_card([&](XdCard& card) {
            Fault f;
            f.kind = c.kind;
            f.command = c.pulled_at;
            f.occurrence = c.occurrence;
            card.faults().add(f);
        });
    }
    // The pulled card (out of its slot since the fault) put back once the driver let it go.
    bool seat_again()
    {
        remove_xd();
        with_card([](XdCard& c) { c.present = true; });
        if (!wait_for([&] { return !(xd_record()->flags & CARD_READY); }, 5000))
            return false;
        insert_xd();
        return wait_ready(8000);
    }
};

TEST_P(XdPulledBeforeMark, KeepsWhatWasReportedDone)
{
    const PulledCase c = GetParam();
    run_xd(0x73, [&] {
        std::vector<UCHAR> old = pattern(BLOCK_SECTORS * SECTOR, 1);
        ASSERT_EQ(write(0, old).srb_status, SRB_STATUS_SUCCESS) << failures();
        std::vector<UCHAR> now = old;
        bool acked;
        if (c.delayed) {
            const std::vector<UCHAR> two = pattern(2 * SECTOR, 2);
            ASSERT_EQ(write(6, two).srb_status, SRB_STATUS_SUCCESS) << failures();
            std::copy(two.begin(), two.end(), now.begin() + 6 * SECTOR);
            pull_before(c);
            write(5 * BLOCK_SECTORS, pattern(SECTOR, 3)); // finishes the pending write first
            acked = true;
        } else {
            now = pattern(BLOCK_SECTORS * SECTOR, 2);
            pull_before(c);
            acked = write(0, now).srb_status == SRB_STATUS_SUCCESS;
        }
        ASSERT_TRUE(seat_again()) << failures();
        std::vector<UCHAR> back;
        ASSERT_EQ(read(0, USHORT(BLOCK_SECTORS), &back).srb_status, SRB_STATUS_SUCCESS) << failures();
        ASSERT_EQ(back.size(), now.size());
        if (acked) {
            EXPECT_EQ(back, now);
            return;
        }
        for (ULONG s = 0; s < BLOCK_SECTORS; s++) {
            const auto at = [s](const std::vector<UCHAR>& v) { return v.begin() + s * SECTOR; };
            EXPECT_TRUE(std::equal(at(back), at(back) + SECTOR, at(old)) ||
                        std::equal(at(back), at(back) + SECTOR, at(now)))
                << "sector " << s;
        }
    });
}

const PulledCase kCases[] = {
    {"whole_block_before_the_mark", XdCard::kOpProgramSpare, false},
    {"whole_block_before_the_erase", XdCard::kOpErase, false},
    {"delayed_write_before_the_mark", XdCard::kOpProgramSpare, true},
    {"delayed_write_before_the_erase", XdCard::kOpErase, true},
    // No card pulled: the new block's last page fails (NAND status FAIL) once the old block
    // is marked, and the card stays. The two are merged at once; the build must not take
    // the marked old block for unused.
    {"last_page_of_the_new_block_fails", XdCard::kOpProgram, false, FaultKind::CardError, 32},
    {"last_page_of_a_finished_delayed_write_fails", XdCard::kOpProgram, true, FaultKind::CardError, 24},
};

INSTANTIATE_TEST_SUITE_P(Cases, XdPulledBeforeMark, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PulledCase>& info) { return std::string(info.param.what); });

} // namespace

namespace {

// The new block's last page fails once the old block is marked, with the card still there;
// a later write of the same logical block then copies from what holds it and is pulled
// before its old block is erased. Left mapped, the marked old block would hand its mark on
// with its first page, and two marked complete blocks would face the build.
TEST_F(XdPulledBeforeMark, AWriteAfterAFailedLastPageSurvivesAPull)
{
    run_xd(0x73, [&] {
        const std::vector<UCHAR> old = pattern(BLOCK_SECTORS * SECTOR, 1);
        ASSERT_EQ(write(0, old).srb_status, SRB_STATUS_SUCCESS) << failures();
        pull_before({"", XdCard::kOpProgram, false, FaultKind::CardError, 32});
        ASSERT_NE(write(0, pattern(BLOCK_SECTORS * SECTOR, 2)).srb_status, SRB_STATUS_SUCCESS) << failures();
        std::vector<UCHAR> back;
        ASSERT_EQ(read(0, USHORT(BLOCK_SECTORS), &back).srb_status, SRB_STATUS_SUCCESS) << failures();
        std::vector<UCHAR> now = back;
        const std::vector<UCHAR> two = pattern(2 * SECTOR, 4);
        ASSERT_EQ(write(10, two).srb_status, SRB_STATUS_SUCCESS) << failures();
        std::copy(two.begin(), two.end(), now.begin() + 10 * SECTOR);
        pull_before({"", XdCard::kOpErase, false});
        write(5 * BLOCK_SECTORS, pattern(SECTOR, 3)); // finishes the pending write first
        ASSERT_TRUE(seat_again()) << failures();
        ASSERT_EQ(read(0, USHORT(BLOCK_SECTORS), &back).srb_status, SRB_STATUS_SUCCESS) << failures();
        EXPECT_EQ(back, now);
    });
}

} // namespace
