// readersim's images, numbers, parameters and pass-through as a user meets them, and what
// a long session keeps: a refused line does nothing, an image that cannot take a write
// fails the command and keeps its former length, a read-only image serves reads, LBAs
// reach beyond 2 TiB, and remove/insert pairs leave nothing growing.
#include <algorithm>
#include <csignal>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <hwsim/cards/profile.h>

#include "readersim_fixture.h"
#include "tools/readersim/session.h"

namespace {

using readersim_test::ReadersimTool;
using readersim_test::readersim;
using readersim_test::run_result;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A line that fails its check runs none of its commands: the write before the bad read
// leaves the image as it was and no output file appears.
TEST_F(ReadersimTool, RefusedLineDoesNothing)
{
    const std::vector<char> image = pattern(1 << 20, 3);
    put(path("card.img"), image);
    put(path("in.bin"), pattern(4096, 4));
    for (const std::vector<std::string>& tail : {std::vector<std::string>{"read", "x", "1", path("r.bin")},
                                                 std::vector<std::string>{"read", "0", "1", dir.string()},
                                                 std::vector<std::string>{"read", "0", "1", path("card.img")}}) {
        std::vector<std::string> args = {"--image", path("card.img"), "write", "0", path("in.bin"), "read", "0", "8",
                                         path("first.bin")};
        args.insert(args.end(), tail.begin(), tail.end());
        const run_result r = readersim(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(bytes_of(path("card.img")), image);
        EXPECT_FALSE(std::filesystem::exists(path("first.bin")));
    }
}

// An image that cannot take a write (a full disk) fails the command with one line, and
// the image keeps its length and contents; /dev/full, a device, is no image at all.
TEST_F(ReadersimTool, ImageThatCannotBeWritten)
{
    put(path("in.bin"), pattern(64 * 1024, 5));
    const run_result full = readersim({"--image", "/dev/full", "write", "0", path("in.bin")});
    EXPECT_EQ(full.code, 2);
    EXPECT_TRUE(has(full.err, "readersim: the image /dev/full is not a regular file")) << full.err;

    // Room for 4 KiB more than the image: the write that grows it by 64 KiB fails.
    const std::vector<char> image = pattern(1 << 20, 6);
    put(path("card.img"), image);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = image.size() + 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const run_result r = readersim({"--image", path("card.img"), "--size", "2M", "write", "2048", path("in.bin")});
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "the card image failed (" + path("card.img") + ": write: File too large)")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(bytes_of(path("card.img")), image);
}

// An image the user may only read serves the commands that read; a write is refused
// before anything runs, saying why.
TEST_F(ReadersimTool, ReadOnlyImage)
{
    const std::vector<char> image = pattern(1 << 20, 7);
    put(path("card.img"), image);
    put(path("in.bin"), pattern(512, 8));
    ASSERT_EQ(::chmod(path("card.img").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    // Also as root: this thread (and the simulation's threads it starts) use files as an
    // ordinary user.
    const int saved_fsuid = setfsuid(65534);
    const run_result reading = readersim({"--image", path("card.img"), "info", "read", "2", "2", path("out.bin")});
    const run_result writing = readersim({"--image", path("card.img"), "write", "0", path("in.bin")});
    setfsuid(saved_fsuid);
    EXPECT_EQ(reading.code, 0) << reading.err;
    EXPECT_EQ(bytes_of(path("out.bin")), std::vector<char>(image.begin() + 1024, image.begin() + 2048));
    EXPECT_EQ(writing.code, 2);
    EXPECT_TRUE(has(writing.err, "a command writes to the card, and the image " + path("card.img") +
                                     " can only be read")) << writing.err;
    EXPECT_EQ(bytes_of(path("card.img")), image);
}

// LBAs and counts are decimal, with or without leading zeros, or hexadecimal after 0x.
TEST_F(ReadersimTool, NumbersAreDecimalOrHex)
{
    put(path("in.bin"), pattern(2048, 9));
    const run_result r = readersim({"write", "010", path("in.bin"), "read", "0xA", "0x4", path("hex.bin"), "read", "10",
                                    "04", path("dec.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "wrote 4 sectors from " + path("in.bin") + " at LBA 10\n")) << r.out;
    EXPECT_EQ(bytes_of(path("hex.bin")), pattern(2048, 9));
    EXPECT_EQ(bytes_of(path("dec.bin")), pattern(2048, 9));
}

// The last sectors of a 2 TiB card are reached, and a count of 2^32 is a count of 2^32:
// its read starts (and fails on its output) rather than being cut to nothing.
TEST_F(ReadersimTool, TwoTebibyteCard)
{
    put(path("in.bin"), pattern(8 * 512, 10));
    const run_result r = readersim({"--card", "sdxc", "--size", "2T", "write", "4294967288", path("in.bin"), "read",
                                    "4294967288", "8", path("out.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(bytes_of(path("out.bin")), pattern(8 * 512, 10));
}

TEST_F(ReadersimTool, WholeTwoTebibyteCountIsNotCut)
{
    const run_result r = readersim({"--card", "sdxc", "--size", "2T", "read", "0", "4294967296", "/dev/full"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "read: cannot write /dev/full: No space left on device")) << r.err;
}

// --param sets a value of the chip's key before the driver starts (names ignore case, as
// the registry does); --log-on-error shows the log after a failure.
TEST_F(ReadersimTool, ParametersAndTheLogAfterAFailure)
{
    const run_result plain = readersim({"log"});
    const run_result set = readersim({"--param", "usingadma=0", "--param", "UsingADMA=0x0", "log"});
    ASSERT_EQ(plain.code, 0) << plain.err;
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_TRUE(has(plain.out, "pParas->usingADMA is 0x1\n"));
    EXPECT_TRUE(has(set.out, "pParas->usingADMA is 0\n"));

    std::ofstream(path("no_clock.txt")) << "base = sdhc\ncsd = 400e00025b5980003fff7f800a400000\n";
    const run_result failed = readersim({"--log-on-error", "--card-profile", path("no_clock.txt"), "info"});
    EXPECT_EQ(failed.code, 1);
    EXPECT_TRUE(has(failed.out, "sd_check_csd : [sd_checks.cpp][sd_check_csd]")) << failed.out;
}

// scsi sends one command as an application does and shows what came back.
TEST_F(ReadersimTool, ScsiThroughThePassThrough)
{
    put(path("block.bin"), pattern(512, 11));
    const run_result r = readersim({"scsi", "1200000024", "in", "36", path("inquiry.bin"), "scsi",
                                    "2a00000000070000010000", "out", path("block.bin"), "read", "7", "1",
                                    path("back.bin"), "scsi", "F00DFE000004000000000000", "in", "4", path("reg.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "status     GOOD\ndata in    36 bytes into " + path("inquiry.bin") + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "status     GOOD\ndata out   512 of 512 bytes from " + path("block.bin") + "\n")) << r.out;
    const std::vector<char> inquiry = bytes_of(path("inquiry.bin"));
    ASSERT_EQ(inquiry.size(), 36u);
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 16), "Generic-");
    EXPECT_EQ(bytes_of(path("back.bin")), pattern(512, 11));
    EXPECT_EQ(bytes_of(path("reg.bin")).size(), 4u) << "an administrator reads chip registers";
}

// insert with the card in and remove with the slot empty are alike: nothing to do, said.
// --help prints the usage; a size the card cannot express exactly is rounded with a note.
TEST_F(ReadersimTool, NothingToDoIsSaid)
{
    const run_result r = readersim({"insert", "remove", "remove", "insert"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "insert: the card is already in the slot (nothing done)\ncard removed\n"
                     "remove: the slot is already empty (nothing done)\ncard ready: SDHC, high speed\n");

    const run_result help = readersim({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(has(help.out, "usage: readersim ")) << help.out;
    EXPECT_TRUE(has(help.out, "scsi CDB-HEX [in N FILE | out FILE]")) << help.out;
    EXPECT_TRUE(has(help.out, "chips: kc31, kc31a, kc32, kc53, kc41, kc41a, kc42, kc42a, kc51 or kc61b\n"))
        << "every chip readersim runs: " << help.out;

    const run_result rounded = readersim({"--size", "8389120", "info"});
    ASSERT_EQ(rounded.code, 0) << rounded.err;
    EXPECT_EQ(rounded.err, "readersim: note: the card holds 8388608 bytes: its registers cannot express 8389120, so "
                           "the size was rounded down\n");
    EXPECT_TRUE(has(rounded.out, "capacity   16384 sectors")) << rounded.out;
}

// A reader that does not start says why: with no pool to be had the driver adds no
// device for it, and the session says so; its commands never run.
TEST(ReadersimStart, SaysWhyTheReaderDidNotStart)
{
    readersim::ReaderSetup setup;
    readersim::Session s(std::move(setup));
    s.kernel().pool().fail_all(ntsim::kAnyTag);
    bool ran = false;
    s.run([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(s.start_failure(), "the driver added no device for the reader (AddDevice failed)");
}

// Remove/insert pairs on the cards that tune (UHS, eMMC) leave nothing growing: the
// driver's pool holds what it held after the first pair (the chip model's journal
// keeps a bounded ring of its own).
class ReadersimPairs : public ::testing::TestWithParam<const char*> {};

TEST_P(ReadersimPairs, NothingGrows)
{
    readersim::ReaderSetup setup;
    ASSERT_TRUE(hwsim::cards::builtin_profile(GetParam(), &setup.profile));
    readersim::Session s(std::move(setup));
    std::vector<size_t> pool;
    const bool clean = s.run([&] {
        std::string why;
        for (int pair = 0; pair < 12; pair++) {
            s.remove_card();
            ASSERT_TRUE(s.wait_gone());
            s.insert_card();
            ASSERT_TRUE(s.wait_ready(&why)) << why;
            pool.push_back(s.pool_blocks());
        }
    });
    EXPECT_TRUE(clean);
    ASSERT_EQ(pool.size(), 12u);
    // A block or two may be in flight when a pair ends (work items and requests of the
    // threads that run beside the session), so compare the quiet level, the least seen,
    // of the first six pairs and the last six: a block kept per pair raises it by six.
    const size_t early = *std::min_element(pool.begin(), pool.begin() + 6);
    const size_t late = *std::min_element(pool.begin() + 6, pool.end());
    EXPECT_LE(late, early);
}

INSTANTIATE_TEST_SUITE_P(Cards, ReadersimPairs, ::testing::Values("uhs-sdr104", "emmc4", "emmc51"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 c = c == '-' ? '_' : c;
                             return n;
                         });

} // namespace
