// The raw NAND cards' capacities and their store: the geometry each capacity gets, and the
// NAND layout in an image file (each page's data, then its spare bytes), which a card made
// again over the same file reads back.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "hwsim/cards/ms_legacy_card.h"
#include "hwsim/cards/xd_card.h"
#include "hwsim/manual_scheduler.h"

namespace {

using namespace hwsim::cards;
constexpr uint64_t MB = 1 << 20;

// Legacy Memory Stick: 16-page blocks up to 8 MB, 32-page blocks above; 496 effective
// blocks per 512-block segment (the built-in 32 MB card keeps its own boot block).
TEST(NandCapacity, LegacyMemoryStickGeometryPerCapacity)
{
    const struct {
        uint64_t bytes;
        unsigned pages, blocks, effective;
    } rows[] = {{4 * MB, 16, 512, 496},    {8 * MB, 16, 1024, 992},    {16 * MB, 32, 1024, 992},
                {32 * MB, 32, 2048, 0x700}, {64 * MB, 32, 4096, 3968}, {128 * MB, 32, 8192, 7936}};
    for (const auto& r : rows) {
        MsLegacyProfile p;
        ASSERT_TRUE(ms_legacy_profile_for_capacity(r.bytes, &p)) << r.bytes;
        EXPECT_EQ(p.pages_per_block, r.pages) << r.bytes;
        EXPECT_EQ(p.blocks, r.blocks) << r.bytes;
        EXPECT_EQ(unsigned(p.effective_high << 8 | p.effective_low), r.effective) << r.bytes;
        EXPECT_EQ(p.physical_bytes(), r.bytes);
        EXPECT_EQ(p.media_bytes(), r.bytes / 512 * 528);
    }
    for (const uint64_t bytes : {uint64_t(0), 2 * MB, 24 * MB, 256 * MB}) {
        MsLegacyProfile p;
        EXPECT_FALSE(ms_legacy_profile_for_capacity(bytes, &p)) << bytes;
    }
}

// xD: one zone of 1024 blocks of 32 pages per 16 MB, 16 MB (0x73) to 2 GB (0xD5).
TEST(NandCapacity, XdDeviceCodePerCapacity)
{
    const struct {
        uint64_t bytes;
        uint8_t code;
    } rows[] = {{16 * MB, 0x73},  {32 * MB, 0x75},  {64 * MB, 0x76},   {128 * MB, 0x79},
                {256 * MB, 0x71}, {512 * MB, 0xDC}, {1024 * MB, 0xD3}, {2048 * MB, 0xD5}};
    for (const auto& r : rows) {
        uint8_t code = 0;
        ASSERT_TRUE(xd_code_for_capacity(r.bytes, &code)) << r.bytes;
        EXPECT_EQ(code, r.code) << r.bytes;
        const XdCard card(code);
        EXPECT_EQ(card.pages_per_block(), 32u);
        EXPECT_EQ(card.blocks(), unsigned(r.bytes / (16 * MB)) * 1024);
        EXPECT_EQ(card.capacity(), r.bytes);
        EXPECT_EQ(card.media_bytes(), r.bytes / 512 * 528);
    }
    uint8_t code = 0;
    for (const uint64_t bytes : {8 * MB, 48 * MB, 4096 * MB})
        EXPECT_FALSE(xd_code_for_capacity(bytes, &code)) << bytes;
}

class NandImage : public ::testing::Test {
protected:
    std::string file = (std::filesystem::temp_directory_path() /
                        ("nand_image_" + std::to_string(::getpid()) + "_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                           .string();
    ~NandImage() override { std::filesystem::remove(file); }
    // A file of `bytes` erased bytes, opened as a card's media.
    std::unique_ptr<ImageMedia> erased(uint64_t bytes)
    {
        std::ofstream(file, std::ios::binary).close();
        std::string why;
        auto m = ImageMedia::open(file, &why);
        EXPECT_NE(m, nullptr) << why;
        EXPECT_TRUE(m->fill(0, bytes, nand::kErased));
        return m;
    }
    std::unique_ptr<ImageMedia> reopen()
    {
        std::string why;
        return ImageMedia::open(file, &why);
    }
    std::vector<uint8_t> file_bytes(uint64_t at, size_t n)
    {
        std::ifstream f(file, std::ios::binary);
        f.seekg(std::streamoff(at));
        std::vector<uint8_t> v(n);
        f.read(reinterpret_cast<char*>(v.data()), std::streamsize(n));
        return v;
    }
};

// An xD page programmed on one card is in the file at page * 528 (data, then spare) once
// the program ends, and a card made again over the file reads it; an erase clears it there.
TEST_F(NandImage, XdPageIsInTheFileAndReadsBackOnAFreshCard)
{
    const uint32_t page = 5 * 32 + 3;
    std::array<uint8_t, XdCard::kPage> data;
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7);
    std::array<uint8_t, XdCard::kSpare> spare;
    spare.fill(0xFF);
    spare[2] = 0x10, spare[3] = 0x22;
    {
        XdCard card(0x73, erased(16 * MB / 512 * 528));
        ASSERT_TRUE(card.program(page, data.data(), spare.data()));
        EXPECT_EQ(file_bytes(uint64_t(page) * 528, 512), std::vector<uint8_t>(data.begin(), data.end()));
        EXPECT_EQ(file_bytes(uint64_t(page) * 528 + 512, 16), std::vector<uint8_t>(spare.begin(), spare.end()));
    }
    XdCard again(0x73, reopen());
    std::array<uint8_t, XdCard::kPage> got;
    std::array<uint8_t, XdCard::kSpare> got_spare;
    ASSERT_TRUE(again.read_page(page, got.data(), got_spare.data()));
    EXPECT_EQ(got, data);
    EXPECT_EQ(got_spare, spare);
    ASSERT_TRUE(again.erase(5));
    EXPECT_EQ(file_bytes(uint64_t(page) * 528, 528), std::vector<uint8_t>(528, 0xFF));
}

// A legacy Memory Stick from the factory writes its boot block into the file (page 0's data
// with the boot block's extra data in its spare bytes); a card made again over the file
// without the factory's work finds the same boot block and extra data.
TEST_F(NandImage, LegacyStickFactoryWorkIsInTheFileAndKeptByACardUsedAgain)
{
    MsLegacyProfile p;
    ASSERT_TRUE(ms_legacy_profile_for_capacity(4 * MB, &p));
    hwsim::ManualScheduler clock;
    {
        MsLegacyCard card(p, clock, erased(p.media_bytes()));
        EXPECT_EQ(file_bytes(0, 512), p.boot_page());
        const std::vector<uint8_t> extra = file_bytes(512, 4);
        EXPECT_EQ(extra[0], 0xF8);                          // overwrite flag of a good boot block
        EXPECT_EQ(extra[1], uint8_t(0xFF & ~mslegacy::kMgSystem)); // a system block
        EXPECT_EQ(file_bytes(2 * 16 * 528, 528), std::vector<uint8_t>(528, 0xFF)); // block 2 erased
    }
    MsLegacyCard used(p, clock, reopen(), false);
    EXPECT_EQ(used.page_data(0, 0), p.boot_page());
    EXPECT_EQ(used.meta(1, 5).overwrite, 0xF8);
    EXPECT_EQ(used.meta(1, 5).management, uint8_t(0xFF & ~mslegacy::kMgSystem));
    EXPECT_EQ(used.meta(2, 0).logical, 0xFFFF);
}

} // namespace
