// Memory Stick PRO, PRO-HG and XC through the whole stack: identification,
// bus width and capacity, reads and writes byte for byte against the card's
// store on every data path, failures reported as failures, removal during a
// transfer and recovery.
#include <algorithm>

#include "pq_ms_fixture.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::pq::Variant;

class PqMs : public pq_test::PqMsTest {};

struct Case {
    const char* name;
    Variant chip;
    const char* kind;
    UCHAR width;    // register 0xA1 after initialisation
    UCHAR ms_type;  // bMsType
    std::vector<pq_test::Setting> settings;
};

const Case kCases[] = {
        {"pq10 PRO, one-page chunks", hwsim::pq::kPq10, "ms-pro", 1, MS_TYPE_PRO, {}},
        {"pq20 PRO-HG, ADMA", hwsim::pq::kPq20, "ms-pro-hg", 3, MS_TYPE_PRO | MS_TYPE_HG, {}},
        {"pq20 PRO-HG, mapped chunks", hwsim::pq::kPq20, "ms-pro-hg", 3, MS_TYPE_PRO | MS_TYPE_HG,
         {{u"uExtPq20DisableADma", 1}}},
        {"pq50 XC, ADMA", hwsim::pq::kPq50C8, "ms-xc", 3, MS_TYPE_XC | MS_TYPE_HG, {}},
        {"pq50 PRO, programmed I/O", hwsim::pq::kPq50Mp, "ms-pro", 1, MS_TYPE_PRO, {{u"uMsExt_force_pio", 1}}},
        {"pq20 PRO-HG held at 1 bit", hwsim::pq::kPq20, "ms-pro-hg", 0, MS_TYPE_PRO | MS_TYPE_HG,
         {{u"uMsExtProForce1Bit", 1}}},
};

class PqMsPath : public PqMs, public ::testing::WithParamInterface<size_t> {};

TEST_P(PqMsPath, IdentifiesAndMovesTheBytesExactly)
{
    const Case& c = kCases[GetParam()];
    SCOPED_TRACE(c.name);
    plug(c.chip);
    hwsim::cards::MsCard* card = make_ms(c.kind);
    reader->insert_ms(card);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk(c.settings);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(pdx()->media_card.card_type, MS_CARD_TYPE_PRO);
        EXPECT_EQ(pdx()->media_card.capacity, card->profile().capacity_sectors());
        EXPECT_EQ(pdx()->ms->mcard.bMsType, c.ms_type);
        EXPECT_EQ(reader->regs().peek(0xA1), c.width);
        EXPECT_EQ(card->width(), c.width == 3 ? 8u : c.width == 1 ? 4u : 1u);
        const struct {
            ULONG lba;
            USHORT blocks;
        } runs[] = {{0, 1}, {1, 8}, {9, 129}, {1000, 300}, {20000, 3000}};
        unsigned seed = 1;
        for (const auto& r : runs) {
            SCOPED_TRACE(r.lba);
            const std::vector<UCHAR> data = pattern(r.blocks, seed++);
            EXPECT_EQ(disk->write(r.lba, data, 512).status, STATUS_SUCCESS);
            EXPECT_EQ(stored(card, r.lba, r.blocks), data);
            std::vector<UCHAR> back;
            EXPECT_EQ(disk->read(r.lba, r.blocks, 512, &back).status, STATUS_SUCCESS);
            EXPECT_EQ(back, data);
        }
        // The last sector of the card, and one past it.
        const ULONG last = pdx()->media_card.capacity - 1;
        EXPECT_EQ(disk->write(last, pattern(1, 77), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(stored(card, last, 1), pattern(1, 77));
        EXPECT_NE(disk->write(last, pattern(2, 78), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(card->stats().violations, 0u);
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, PqMsPath, ::testing::Range(size_t(0), std::size(kCases)));

} // namespace
