// The chip's access journal keeps the latest entries only, numbered from the first.
#include <gtest/gtest.h>

#include <stdexcept>

#include <hwsim/kc/journal.h>

namespace {

using hwsim::kc::Access;
using hwsim::kc::Journal;
using hwsim::kc::JournalEntry;

TEST(KcJournal, KeepsTheLatestEntriesNumberedFromTheFirst)
{
    Journal j;
    constexpr size_t extra = 10;
    // Time and address both carry the entry's own number, so a wrong slot after the wrap shows in
    // either.
    for (size_t i = 0; i < Journal::kKept + extra; i++)
        j.add(i, Access::dma, uint32_t(i), 512);
    const auto all = j.entries();
    // size() counts dropped entries too, so it is one past the last valid index: with 10 extra,
    // entries 0 to 9 are gone and first() is 10.
    EXPECT_EQ(all.size(), Journal::kKept + extra);
    EXPECT_EQ(all.first(), extra);
    // A mark taken before the wrap still reads on correctly.
    for (size_t i : {extra, Journal::kKept - 1, Journal::kKept, Journal::kKept + extra - 1}) {
        EXPECT_EQ(all[i].addr, i);
        EXPECT_EQ(all[i].time, i);
    }
    EXPECT_THROW(all[extra - 1], std::out_of_range);
    EXPECT_THROW(all[all.size()], std::out_of_range);
    size_t seen = 0, expected = extra;
    for (const JournalEntry& e : all) {
        // Stopping at the first number out of order leaves seen short of kKept, so the check below
        // covers start, order and count.
        if (e.addr != expected++)
            break;
        seen++;
    }
    EXPECT_EQ(seen, Journal::kKept);
}

TEST(KcJournal, KeepsEverythingUntilFull)
{
    Journal j;
    j.add(7, Access::sd_command, 17, 0x800);
    j.add(9, Access::dma, 0x1000, 512);
    const auto all = j.entries();
    ASSERT_EQ(all.size(), 2u);
    // Nothing has been dropped yet, so indices start at 0.
    EXPECT_EQ(all.first(), 0u);
    EXPECT_EQ(all[0].access, Access::sd_command);
    EXPECT_EQ(all[1].value, 512u);
}

} // namespace
