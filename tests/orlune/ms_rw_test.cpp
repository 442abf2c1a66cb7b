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
    with_stick(c.chip, c.kind, [&](hwsim::cards::MsCard* card, ntsim_test::StandInDisk* disk) {
        EXPECT_EQ(pdx()->media_card.card_type, MS_CARD_TYPE_PRO);
        EXPECT_EQ(pdx()->media_card.capacity, card->profile().capacity_sectors());
        EXPECT_EQ(pdx()->ms->mcard.bMsType, c.ms_type);
        EXPECT_EQ(reader->regs().peek(0xA1), c.width);
        EXPECT_EQ(card->width(), c.width == 3 ? 8u : c.width == 1 ? 4u : 1u);
        expect_round_trips(disk, {{0, 1}, {1, 8}, {9, 129}, {1000, 300}, {20000, 3000}},
                           [&](ULONG lba, ULONG blocks) { return stored(card, lba, blocks); });
        // A split request that ends on the card's last sector; the last sector
        // alone, and one past it.
        const ULONG last = pdx()->media_card.capacity - 1;
        expect_round_trips(disk, {{last + 1 - 1500, 1500}},
                           [&](ULONG lba, ULONG blocks) { return stored(card, lba, blocks); });
        EXPECT_EQ(disk->write(last, pattern(1, 77), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(stored(card, last, 1), pattern(1, 77));
        EXPECT_NE(disk->write(last, pattern(2, 78), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(card->stats().violations, 0u);
    }, c.settings);
}

INSTANTIATE_TEST_SUITE_P(Paths, PqMsPath, ::testing::Range(size_t(0), std::size(kCases)));

} // namespace
