// Data commands against the media store, byte for byte.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "card_host.h"

namespace cardtest {
namespace {

std::vector<uint8_t> pattern(size_t len, uint8_t seed)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i)
        v[i] = uint8_t(seed + i * 7 + (i >> 9));
    return v;
}

std::vector<uint8_t> on_media(SdCard& card, uint64_t offset, size_t len)
{
    std::vector<uint8_t> v(len);
    card.media().read(offset, v.data(), len);
    return v;
}

struct AddrCase {
    const char* profile;
    uint32_t sector_arg; // argument that addresses sector 5
};

class Addressing : public ::testing::TestWithParam<AddrCase> {};

TEST_P(Addressing, SingleBlockWriteLandsOnMediaAndReadsBack)
{
    Host h(GetParam().profile);
    h.identify();
    const auto data = pattern(512, 0x31);
    EXPECT_EQ(h.r1(24, GetParam().sector_arg) & 0xFFFF8000u, 0u);
    EXPECT_EQ(h.write(data).status, DataStatus::Ok);
    EXPECT_EQ(h.card->state(), CardState::Prg);
    EXPECT_FALSE(h.card->lines().dat & 1); // programming busy
    h.wait_idle();
    EXPECT_EQ(h.card->state(), CardState::Tran);
    EXPECT_EQ(on_media(*h.card, 5 * 512, 512), data);
    h.r1(17, GetParam().sector_arg);
    EXPECT_EQ(h.read(512), data);
    EXPECT_EQ(h.card->state(), CardState::Tran);
}

INSTANTIATE_TEST_SUITE_P(Cards, Addressing,
                         ::testing::Values(AddrCase{"sdsc-v2", 5 * 512}, AddrCase{"sdhc", 5}, AddrCase{"mmc3", 5 * 512},
                                           AddrCase{"emmc4", 5}));

// A CMD55 whose response the host lost makes the next CMD13 an ACMD13: its status block
// goes out unread and the card is back in the transfer state once it has passed.
TEST(Data, UnreadBlockPassesOnTheBus)
{
    Host h("sdhc");
    h.identify();
    const uint32_t rca = uint32_t(h.card->rca()) << 16;
    h.cmd(55, rca);
    h.r1(13, rca); // taken as ACMD13
    EXPECT_EQ(state_of(h.status()), CardState::Data) << "the block is still on the bus";
    h.clock.advance_by(10'000'000);
    EXPECT_EQ(state_of(h.status()), CardState::Tran);
}

TEST(Data, OpenEndedWriteAndReadRunUntilStop)
{
    Host h("sdxc");
    h.identify();
    h.four_bit();
    const auto data = pattern(512 * 6, 0x10);
    h.r1(25, 100);
    for (int b = 0; b < 6; ++b) {
        const DataResult w = h.write({data.begin() + b * 512, data.begin() + (b + 1) * 512});
        EXPECT_EQ(w.status, DataStatus::Ok);
        h.clock.advance_by(w.busy_time);
    }
    EXPECT_EQ(h.card->state(), CardState::Rcv);
    const CommandResult stop = h.cmd(12, 0);
    EXPECT_EQ(state_of(stop.word()), CardState::Rcv);
    EXPECT_GT(stop.busy_time, 0u);
    h.wait_idle();
    EXPECT_EQ(on_media(*h.card, 100 * 512, data.size()), data);

    h.r1(18, 100);
    for (int b = 0; b < 6; ++b)
        EXPECT_EQ(h.read(512), std::vector<uint8_t>(data.begin() + b * 512, data.begin() + (b + 1) * 512));
    EXPECT_EQ(h.card->state(), CardState::Data);
    EXPECT_EQ(state_of(h.r1(12, 0)), CardState::Data);
    EXPECT_EQ(h.card->state(), CardState::Tran);
}

// A media read runs at the lower of the bus's and the card's own rate: each further block
// is ready `block_read` after the one before, and the host waits for it when the bus
// would be quicker.
TEST(Data, ReadStreamRunsAtTheLowerOfBusAndCardRate)
{
    const Nanoseconds bus = block_time(512, 4, false, 25'000'000);
    for (const Nanoseconds card : {Nanoseconds(0), bus / 2, bus * 3 / 2, bus * 4}) {
        CardProfile p = profile("sdxc");
        p.block_read = card;
        Host h(p);
        h.identify();
        h.four_bit();
        h.card->set_clock(25'000'000);
        h.r1(18, 0);
        h.read(512);
        const Nanoseconds start = h.clock.now();
        for (int b = 0; b < 16; ++b)
            h.read(512);
        EXPECT_EQ((h.clock.now() - start) / 16, std::max(bus, card)) << "card " << card;
    }
}

// The UHS-II cards read below the top rate of their link (two lanes of their highest
// range carrying the data), as real UHS-II cards do: the link is not what limits them.
TEST(Data, Uhs2CardsReadBelowTheirLink)
{
    for (const char* name : {"uhs2-b", "uhs2-a"}) {
        const CardProfile p = profile(name);
        Uhs2LaneSetup top;
        top.range = p.uhs2 == Uhs2Kind::full ? Uhs2Range::B : Uhs2Range::A;
        top.two_lane_hd = true;
        top.n_fcu = 256;
        ASSERT_GT(p.block_read, 0u) << name;
        EXPECT_LT(512e9 / double(p.block_read), uhs2_payload_limit(top)) << name;
    }
}

TEST(Data, SetBlockCountEndsTransferWithoutStop)
{
    Host h("sdhc");
    h.identify();
    h.r1(23, 2);
    h.r1(18, 0);
    h.read(512);
    h.read(512);
    EXPECT_EQ(h.card->state(), CardState::Tran);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(h.card->read_block(buf.data(), 512).status, DataStatus::Timeout);
}

TEST(Data, ReadPastEndReportsOutOfRangeAtStop)
{
    Host h("sdhc");
    h.identify();
    const uint32_t last = uint32_t(h.card->profile().capacity() / 512 - 1);
    h.r1(18, last);
    h.read(512);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(h.card->read_block(buf.data(), 512).status, DataStatus::Timeout);
    EXPECT_TRUE(h.status() & status::kOutOfRange);
    EXPECT_TRUE(h.r1(17, last + 1) & status::kOutOfRange);
    EXPECT_EQ(h.card->state(), CardState::Tran);
}

TEST(Data, ByteAddressedCardRejectsMisalignedAddress)
{
    Host h("sdsc-v2");
    h.identify();
    EXPECT_TRUE(h.r1(17, 100) & status::kAddressError);
    EXPECT_EQ(h.card->state(), CardState::Tran);
}

TEST(Data, EraseFillsRangeWithErasedValue)
{
    Host h("sdhc");
    h.identify();
    const auto before = pattern(4 * 512, 1);
    h.card->media().write(10 * 512, before.data(), before.size());
    h.r1(32, 11);
    h.r1(33, 12);
    const CommandResult r = h.cmd(38, 0);
    EXPECT_EQ(r.busy_time, h.card->profile().erase_busy);
    h.wait_idle();
    EXPECT_EQ(on_media(*h.card, 11 * 512, 1024), std::vector<uint8_t>(1024, 0));
    EXPECT_EQ(on_media(*h.card, 10 * 512, 512), std::vector<uint8_t>(before.begin(), before.begin() + 512));
    EXPECT_TRUE(h.r1(38, 0) & status::kEraseSeqError); // no range set
}

TEST(Data, EmmcCacheHoldsWritesUntilFlushAndLosesThemAtPowerOff)
{
    Host h("emmc51");
    h.identify();
    h.r1(6, 0x03210100); // CACHE_CTRL = 1
    h.wait_idle();
    const auto a = pattern(512, 0x40), b = pattern(512, 0x80);
    h.r1(24, 7);
    h.write(a);
    h.wait_idle();
    EXPECT_EQ(on_media(*h.card, 7 * 512, 512), std::vector<uint8_t>(512, 0));
    h.r1(17, 7);
    EXPECT_EQ(h.read(512), a); // the card reads its own cache
    h.r1(6, 0x03200100);       // FLUSH_CACHE
    h.wait_idle();
    EXPECT_EQ(on_media(*h.card, 7 * 512, 512), a);

    h.r1(24, 8);
    h.write(b);
    h.wait_idle();
    h.card->set_power(false, Voltage::V3_3);
    EXPECT_EQ(on_media(*h.card, 8 * 512, 512), std::vector<uint8_t>(512, 0));
}

// An SDHC card on a new empty image file at `path` (a mkstemp pattern), identified.
void seat_empty_image(Host& h, char* path)
{
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string error;
    auto image = ImageMedia::open(path, &error);
    ASSERT_TRUE(image) << error;
    h.card = std::make_unique<SdCard>(h.clock, profile("sdhc"), std::move(image));
    h.power_on();
    h.identify();
}

TEST(Data, ImageFileBacksTheCard)
{
    char path[] = "/tmp/cardimgXXXXXX";
    Host h("sdhc");
    seat_empty_image(h, path);
    const auto data = pattern(512, 0x22);
    h.r1(24, 3);
    h.write(data);
    h.wait_idle();
    std::vector<uint8_t> file(512);
    FILE* f = fopen(path, "rb");
    ASSERT_TRUE(f);
    fseek(f, 3 * 512, SEEK_SET);
    ASSERT_EQ(fread(file.data(), 1, 512, f), 512u);
    fclose(f);
    unlink(path);
    EXPECT_EQ(file, data);
    EXPECT_EQ(on_media(*h.card, 0, 512), std::vector<uint8_t>(512, 0)); // before the end of a short file
}

std::vector<uint8_t> file_bytes(const char* path, long offset, size_t len)
{
    std::vector<uint8_t> bytes(len);
    FILE* f = fopen(path, "rb");
    if (f == nullptr)
        return {};
    fseek(f, offset, SEEK_SET);
    bytes.resize(fread(bytes.data(), 1, len, f));
    fclose(f);
    return bytes;
}

// An open write's blocks go to the image as one run: the file takes them when the command
// stops, or when the card leaves the slot in the middle of it (what it had taken is kept).
TEST(Data, ImageTakesAWriteAsOneRunWhenItEnds)
{
    for (const bool removed : {false, true}) {
        char path[] = "/tmp/cardimgXXXXXX";
        Host h("sdhc");
        seat_empty_image(h, path);
        const auto data = pattern(512 * 4, 0x31);
        h.r1(25, 8);
        for (int b = 0; b < 4; ++b)
            ASSERT_EQ(h.write({data.begin() + b * 512, data.begin() + (b + 1) * 512}).status, DataStatus::Ok);
        // The file has grown to hold the blocks (their room is taken at once), still blank.
        EXPECT_EQ(file_bytes(path, 8 * 512, data.size()), std::vector<uint8_t>(data.size(), 0))
            << "the run is in the file before its end";
        EXPECT_EQ(on_media(*h.card, 8 * 512, data.size()), data) << "the card reads its own run";
        if (removed) {
            h.card->remove();
        } else {
            h.cmd(12, 0);
            h.wait_idle();
        }
        EXPECT_EQ(file_bytes(path, 8 * 512, data.size()), data) << (removed ? "removed" : "stopped");
        unlink(path);
    }
}

// A store that does not take a block (a full disk, an image opened read-only) answers it
// with a negative CRC status and says why; the file keeps its length and contents. A
// read-only image still reads.
TEST(Media, ImageThatCannotBeWrittenRefusesTheBlock)
{
    char path[] = "/tmp/cardimgXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const auto before = pattern(1024, 0x44);
    ASSERT_EQ(::write(fd, before.data(), before.size()), ssize_t(before.size()));
    close(fd);
    const struct {
        const char* file;
        bool writable;
        uint32_t sector;
        const char* reason;
    } cases[] = {{"/dev/full", true, 3, "No space left on device"}, {path, false, 1, "opened read-only"},
                 {path, false, 7, "opened read-only"}};
    for (const auto& c : cases) {
        std::string error;
        auto image = ImageMedia::open(c.file, &error, c.writable);
        ASSERT_TRUE(image) << error;
        const ImageMedia* seen = image.get();
        Host h("sdhc");
        h.card = std::make_unique<SdCard>(h.clock, profile("sdhc"), std::move(image));
        h.power_on();
        h.identify();
        h.r1(17, 1);
        EXPECT_EQ(h.read(512), c.writable ? std::vector<uint8_t>(512, 0)
                                          : std::vector<uint8_t>(before.begin() + 512, before.end()));
        h.r1(24, c.sector);
        EXPECT_EQ(h.write(pattern(512, 0x55)).status, DataStatus::CrcError) << c.file << " " << c.sector;
        EXPECT_NE(seen->failure().find(std::string(c.file) + ": write: " + c.reason), std::string::npos)
            << seen->failure();
        h.wait_idle();
    }
    FILE* f = fopen(path, "rb");
    ASSERT_TRUE(f);
    std::vector<uint8_t> after(2048);
    after.resize(fread(after.data(), 1, after.size(), f));
    fclose(f);
    unlink(path);
    EXPECT_EQ(after, before);
}

TEST(Media, DirectoryIsNoImage)
{
    std::string error;
    for (bool writable : {true, false}) {
        EXPECT_FALSE(ImageMedia::open("/tmp", &error, writable));
        EXPECT_EQ(error, "/tmp: Is a directory");
    }
}

TEST(Media, MissingImageIsReportedWithItsPath)
{
    std::string error;
    EXPECT_FALSE(ImageMedia::open("/nonexistent/card.img", &error));
    EXPECT_NE(error.find("/nonexistent/card.img"), std::string::npos);
}

// The image's read window never shows other bytes than the file holds: random reads,
// writes and fills, many across window edges and past the file's end, against a copy
// kept in memory, then the file itself.
TEST(Media, ImageReadsAgreeWithWhatWasWritten)
{
    char path[] = "/tmp/cardimgXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const auto start = pattern(300000, 9); // a file shorter than the range used
    ASSERT_EQ(::write(fd, start.data(), start.size()), ssize_t(start.size()));
    close(fd);
    std::string error;
    auto image = ImageMedia::open(path, &error);
    ASSERT_TRUE(image) << error;
    constexpr size_t kRange = 3 * ImageMedia::kWindow + 1000;
    std::vector<uint8_t> model(kRange, 0);
    std::copy(start.begin(), start.end(), model.begin());
    unsigned seed = 12345;
    auto next = [&seed](size_t n) { seed = seed * 1103515245u + 12345u; return size_t(seed >> 8) % n; };
    for (int op = 0; op < 3000; op++) {
        const size_t len = 1 + next(op % 10 == 0 ? 2 * ImageMedia::kWindow : 1536);
        const size_t at = next(kRange - len);
        const size_t edge = (at / ImageMedia::kWindow + 1) * ImageMedia::kWindow;
        const size_t offset = op % 3 == 0 && edge > 600 && edge - 600 + len <= kRange ? edge - 600 : at;
        switch (next(4)) {
        case 0: {
            const auto d = pattern(len, uint8_t(op));
            image->write(offset, d.data(), len);
            std::copy(d.begin(), d.end(), model.begin() + long(offset));
            break;
        }
        case 1:
            image->fill(offset, len, uint8_t(op));
            std::fill_n(model.begin() + long(offset), len, uint8_t(op));
            break;
        default: {
            std::vector<uint8_t> got(len);
            image->read(offset, got.data(), len);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + long(offset)))
                << "read of " << len << " bytes at " << offset << ", operation " << op;
        }
        }
    }
    image.reset();
    std::vector<uint8_t> file(kRange, 0);
    FILE* f = fopen(path, "rb");
    ASSERT_TRUE(f);
    const size_t got = fread(file.data(), 1, kRange, f);
    fclose(f);
    unlink(path);
    EXPECT_LE(got, kRange);
    EXPECT_EQ(file, model);
}

TEST(Media, SparseStoreFillsAndKeepsPartialPages)
{
    SparseMedia m(0xFF);
    const auto d = pattern(10000, 3);
    m.write(100, d.data(), d.size());
    m.fill(4096, 4096, 0xFF);
    std::vector<uint8_t> got(10000);
    m.read(100, got.data(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const uint64_t at = 100 + i;
        ASSERT_EQ(got[i], at >= 4096 && at < 8192 ? 0xFF : d[i]) << i;
    }
    EXPECT_EQ(m.pages(), 2u);
}

// Erasing a whole card costs what was written to it, not the card's size: a fill of a
// petabyte would never end page by page. Its partial first and last pages keep the
// bytes outside the range; a fill with another value than blank is stored.
TEST(Media, SparseStoreErasesAHugeRangeAtOnce)
{
    SparseMedia m(0xFF);
    constexpr uint64_t kHuge = uint64_t(1) << 50;
    const auto d = pattern(3 * 4096, 5);
    m.write(0, d.data(), d.size());
    m.write(kHuge - 4096, d.data(), 4096);
    m.write(kHuge + 4096, d.data(), 4096);
    ASSERT_TRUE(m.fill(100, kHuge - 200, 0xFF));
    EXPECT_EQ(m.pages(), 3u); // the first and last touched pages and the one past the range
    std::vector<uint8_t> got(3 * 4096);
    m.read(0, got.data(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], i < 100 ? d[i] : 0xFF) << i;
    m.read(kHuge - 4096, got.data(), 4096);
    for (size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(got[i], i >= 4096 - 100 ? d[i] : 0xFF) << i;
    m.read(kHuge + 4096, got.data(), 4096);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4096, d.begin()));

    ASSERT_TRUE(m.fill(8192, 8192, 0x00));
    m.read(8192, got.data(), 8192);
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 8192, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(m.pages(), 5u);
}

} // namespace
} // namespace cardtest
