// What a failed xD read or write answers through the child disk: each failure the card
// can raise (taken out of the slot at a given step, an uncorrectable page, a program or
// an erase the NAND reports failed), write protection and a zone whose tables cannot be
// built, each with the sense key and code its failure calls for.
#include "e2e_xd_fixture.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::cards::XdCard;

constexpr UCHAR KEY_NONE = 0x00, KEY_NOT_READY = 0x02, KEY_MEDIUM_ERROR = 0x03, KEY_DATA_PROTECT = 0x07;
constexpr UCHAR ASC_NONE = 0x00, ASC_NO_MEDIUM = 0x3A, ASC_READ_ERROR = 0x11, ASC_WRITE_ERROR = 0x0C,
                ASC_WRITE_PROTECTED = 0x27;
constexpr ULONG BLOCK_PAGES = 32;       // every card here: 32 pages a block
constexpr ULONG ZONE_1 = 1000 * BLOCK_PAGES; // the first sector of zone 1

class XdSense;

struct SenseCase {
    const char* what;
    // Made before the card goes in (write protection).
    void (*craft)(XdCard&);
    // Armed after blocks 0 and 1 were written whole.
    void (*arm)(XdSense&);
    bool write;
    ULONG lba;
    ULONG count;
    UCHAR key, asc;
    bool unusable; // the card is marked of no use until seated again
};

class XdSense : public e2e_xd::XdReaderTest, public ::testing::WithParamInterface<SenseCase> {
public:
    void fault(FaultKind kind, XdCard::Op op, unsigned occurrence = 1)
    {
        with_card([&](XdCard& c) {
            Fault f;
            f.kind = kind;
            f.command = op;
            f.occurrence = occurrence;
            c.faults().add(f);
        });
    }
    // Pages 0-9 of block 1 written and left pending: the next read finishes the write.
    void leave_pending()
    {
        ASSERT_EQ(write(BLOCK_PAGES, pattern(10 * 512, 9)).srb_status, SRB_STATUS_SUCCESS) << failures();
    }
    // The next allocation of the driver's card buffers fails: a zone build's tables.
    void fail_next_table() { kernel.pool().fail_nth(NT_TAG("MV16"), 1); }
    void stop_failing() { kernel.pool().stop_failing(); }
};

UCHAR key_of(const ntsim_test::SrbResult& r) { return r.sense.size() > 2 ? UCHAR(r.sense[2] & 0x0F) : KEY_NONE; }
UCHAR asc_of(const ntsim_test::SrbResult& r) { return r.sense.size() > 12 ? r.sense[12] : ASC_NONE; }

TEST_P(XdSense, FailureAnswersItsSense)
{
    const SenseCase c = GetParam();
    run_xd(
        0x75, // two zones
        [&] {
            const std::vector<UCHAR> before = pattern(2 * BLOCK_PAGES * 512, 1);
            ASSERT_EQ(write(0, before).srb_status, SRB_STATUS_SUCCESS) << failures();
            if (c.arm != nullptr)
                c.arm(*this);
            std::vector<UCHAR> back;
            const ntsim_test::SrbResult r = c.write ? write(c.lba, pattern(c.count * 512, 2))
                                                    : read(c.lba, USHORT(c.count), &back);
            stop_failing();
            EXPECT_EQ(key_of(r), c.key) << failures();
            EXPECT_EQ(asc_of(r), c.asc);
            EXPECT_EQ((r.srb_status & SRB_STATUS_SUCCESS) == SRB_STATUS_SUCCESS, c.key == KEY_NONE);
            EXPECT_EQ((xd_record()->flags & CARD_OVER_CURRENT) != 0, c.unusable) << failures();
            if (c.key == KEY_NONE) {
                // Whatever the card refused on the way, what was written reads back.
                ASSERT_EQ(read(c.lba, USHORT(c.count), &back).srb_status, SRB_STATUS_SUCCESS) << failures();
                EXPECT_EQ(back, pattern(c.count * 512, 2));
            }
        },
        true, c.craft);
}

// Zone 0 with as many unused blocks as empty entries: the build protects the card.
void protect(XdCard& card)
{
    for (uint32_t b = 1000; b < 1024; b++)
        card.mark_bad(b);
}

const SenseCase kCases[] = {
    // Out of the slot while the head pages of a write are copied: medium not present.
    {"removed_in_head_copy", nullptr,
     [](XdSense& t) { t.fault(FaultKind::Removal, XdCard::kOpReadPage); }, true, 1, 4, KEY_NOT_READY,
     ASC_NO_MEDIUM, false},
    // Out of the slot while a read finishes the pending write before it: medium not present.
    {"removed_while_a_read_finishes_the_pending_write", nullptr,
     [](XdSense& t) {
         t.leave_pending();
         t.fault(FaultKind::Removal, XdCard::kOpReadPage);
     },
     false, 0, 4, KEY_NOT_READY, ASC_NO_MEDIUM, false},
    // The page reads and programs themselves answer the direction's error, the card gone
    // or not.
    {"removed_in_page_read", nullptr, [](XdSense& t) { t.fault(FaultKind::Removal, XdCard::kOpReadPage); },
     false, 0, 4, KEY_MEDIUM_ERROR, ASC_READ_ERROR, false},
    {"removed_in_page_program", nullptr, [](XdSense& t) { t.fault(FaultKind::Removal, XdCard::kOpProgram); },
     true, 0, BLOCK_PAGES, KEY_MEDIUM_ERROR, ASC_WRITE_ERROR, false},
    {"uncorrectable_page", nullptr, [](XdSense& t) { t.fault(FaultKind::DataCrc, XdCard::kOpReadPage, 2); },
     false, 0, 4, KEY_MEDIUM_ERROR, ASC_READ_ERROR, false},
    {"program_failed", nullptr, [](XdSense& t) { t.fault(FaultKind::CardError, XdCard::kOpProgram, 3); }, true,
     0, BLOCK_PAGES, KEY_MEDIUM_ERROR, ASC_WRITE_ERROR, false},
    // A head copy that fails with the card still there is a write error.
    {"head_copy_uncorrectable", nullptr, [](XdSense& t) { t.fault(FaultKind::DataCrc, XdCard::kOpReadPage); },
     true, 1, 4, KEY_MEDIUM_ERROR, ASC_WRITE_ERROR, false},
    // The old block of a finished write that cannot be erased is dropped; the write holds.
    {"old_block_erase_failed", nullptr, [](XdSense& t) { t.fault(FaultKind::CardError, XdCard::kOpErase); },
     true, 0, BLOCK_PAGES, KEY_NONE, ASC_NONE, false},
    {"write_protected", protect, nullptr, true, 0, 4, KEY_DATA_PROTECT, ASC_WRITE_PROTECTED, false},
    // Zone 1's tables cannot be had: the card is of no use until seated again.
    {"zone_cannot_be_built", nullptr, [](XdSense& t) { t.fail_next_table(); }, false, ZONE_1, 4, KEY_NOT_READY,
     ASC_NO_MEDIUM, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, XdSense, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SenseCase>& info) { return std::string(info.param.what); });

} // namespace
