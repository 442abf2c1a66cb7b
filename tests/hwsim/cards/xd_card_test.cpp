// The xD NAND model: programs only clear bits, a spare-only program is no second program
// of the data, and what a power loss leaves of a cut program.
#include <gtest/gtest.h>

#include <array>

#include "hwsim/cards/xd_card.h"

namespace {

using hwsim::cards::XdCard;

std::array<uint8_t, XdCard::kSpare> spare_with(uint8_t byte0, uint8_t logical)
{
    std::array<uint8_t, XdCard::kSpare> s;
    s.fill(0xFF);
    s[0] = byte0;
    s[3] = logical;
    return s;
}

// A spare-only program after the page was written clears the spare's bits, leaves the data
// readable and is not counted as a second program; a spare-only program cut by a power loss
// leaves the spare as sent and the data intact.
TEST(XdCardModel, SpareOnlyProgramClearsSpareBitsAndKeepsTheData)
{
    for (const bool cut : {false, true}) {
        XdCard card(0x73);
        std::array<uint8_t, XdCard::kPage> data;
        data.fill(0x5A);
        ASSERT_TRUE(card.program(0, data.data(), spare_with(0xFF, 7).data()));
        if (cut)
            card.lose_power_after(1);
        EXPECT_EQ(card.program_spare(0, spare_with(0x00, 0xFF).data()), !cut);
        card.power_cycle();
        std::array<uint8_t, XdCard::kPage> got;
        std::array<uint8_t, XdCard::kSpare> spare;
        EXPECT_TRUE(card.read_page(0, got.data(), spare.data())) << "cut=" << cut;
        EXPECT_EQ(got, data);
        EXPECT_EQ(spare[0], 0x00) << "cut=" << cut;
        EXPECT_EQ(spare[3], 7) << "bits only clear";
        EXPECT_EQ(card.stats().double_programs, 0u);
        EXPECT_EQ(card.stats().spare_programs, 1u);
        // A second program of the data is still a host fault.
        EXPECT_TRUE(card.program(0, data.data(), spare_with(0xFF, 7).data()));
        EXPECT_EQ(card.stats().double_programs, 1u);
    }
}

// A card answers READ ID steadily only at its own timings: faster than its fastest, every
// second device code comes back with its lowest bit flipped, as from a card sampled too
// fast. The old 16-page cards need a longer cycle than the others.
TEST(XdCardModel, TimingFasterThanTheCardGarblesItsDeviceCode)
{
    for (const uint8_t code : {uint8_t(0x73), uint8_t(0xE3)}) {
        XdCard card(code);
        EXPECT_EQ(card.fastest_timing(), code == 0xE3 ? 1u : 0u);
        for (unsigned timing = 0; timing < 4; timing++) {
            bool steady = true;
            for (int i = 0; i < 4; i++) {
                uint8_t id[4] = {};
                ASSERT_TRUE(card.read_id(0x90, timing, id));
                steady &= id[1] == code;
            }
            EXPECT_EQ(steady, timing >= card.fastest_timing()) << int(code) << " at timing " << timing;
        }
    }
}

} // namespace

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;

Fault armed(FaultKind kind, XdCard::Op op, unsigned occurrence)
{
    Fault f;
    f.kind = kind;
    f.command = op;
    f.occurrence = occurrence;
    return f;
}

// Each fault strikes the occurrence of its operation it was armed for, and only that one:
// an uncorrectable read leaves the page whole, a failed program tears its page, a failed
// erase keeps the block, a removal takes the card out for every later operation.
TEST(XdCardModel, FaultsStrikeTheArmedOperation)
{
    std::array<uint8_t, XdCard::kPage> data, got;
    data.fill(0x3C);
    std::array<uint8_t, XdCard::kSpare> spare;
    const auto read_ok = [&](XdCard& c, uint32_t page) { return c.read_page(page, got.data(), spare.data()); };

    XdCard card(0x73);
    ASSERT_TRUE(card.program(0, data.data(), spare_with(0xFF, 1).data()));
    card.faults().add(armed(FaultKind::DataCrc, XdCard::kOpReadPage, 2));
    EXPECT_TRUE(read_ok(card, 0));
    EXPECT_FALSE(read_ok(card, 0)) << "the second read is uncorrectable";
    EXPECT_EQ(got, data) << "its bytes are still given";
    EXPECT_TRUE(read_ok(card, 0)) << "the page itself is whole";

    card.faults().add(armed(FaultKind::CardError, XdCard::kOpProgram, 1));
    EXPECT_FALSE(card.program(1, data.data(), spare_with(0xFF, 1).data()));
    EXPECT_FALSE(read_ok(card, 1)) << "a failed program leaves its page torn";
    EXPECT_TRUE(card.program(2, data.data(), spare_with(0xFF, 1).data()));
    EXPECT_TRUE(read_ok(card, 2));

    card.faults().add(armed(FaultKind::CardError, XdCard::kOpErase, 1));
    EXPECT_FALSE(card.erase(0));
    EXPECT_TRUE(read_ok(card, 0)) << "a failed erase keeps the block";
    EXPECT_EQ(got, data);
    EXPECT_TRUE(card.erase(0));
    EXPECT_TRUE(read_ok(card, 0));
    EXPECT_EQ(got[0], 0xFF);

    card.faults().add(armed(FaultKind::Removal, XdCard::kOpReadSpare, 1));
    EXPECT_FALSE(card.read_spare(2, spare.data()));
    EXPECT_FALSE(card.present);
    EXPECT_FALSE(read_ok(card, 2)) << "a card out of the slot answers nothing";
    card.present = true;
    EXPECT_TRUE(read_ok(card, 2));
}

} // namespace
