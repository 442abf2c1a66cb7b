// readersim as users and CI call it: a reader with a card, commands against the child
// disk, files in and out, an image written back, one-line errors with their exit codes.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/readersim/tool.h"

namespace {

struct run_result {
    int code;
    std::string out, err;
};

run_result readersim(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    const int code = readersim::run_readersim(args, out, err);
    return {code, out.str(), err.str()};
}

class ReadersimTool : public ::testing::Test {
protected:
    std::filesystem::path dir;
    ReadersimTool()
    {
        dir = std::filesystem::temp_directory_path() /
              ("readersim_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    ~ReadersimTool() override { std::filesystem::remove_all(dir); }

    std::string path(const char* name) const { return (dir / name).string(); }
    static std::vector<char> bytes_of(const std::string& file)
    {
        std::ifstream f(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    static void put(const std::string& file, const std::vector<char>& bytes)
    {
        std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    static std::vector<char> pattern(size_t n, int seed)
    {
        std::vector<char> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = char(i * 31 + seed + (i >> 9));
        return v;
    }
};

struct info_case {
    const char* card;
    const char* capacity;
    const char* kind;
    const char* bus;
};
const info_case infos[] = {
    {"sdhc", "16777216 sectors of 512 bytes (8.00 GiB)", "SDHC, high speed", "4-bit at 49.0 MHz, 3.3 V"},
    {"uhs-sdr104", "134217728 sectors of 512 bytes (64.00 GiB)", "SDXC, SDR104", "4-bit at 203.0 MHz, 1.8 V"},
    {"mmc3", "262144 sectors of 512 bytes (128.00 MiB)", "MMC, legacy", "1-bit at 23.5 MHz, 3.3 V"},
};

class ReadersimInfo : public ReadersimTool, public ::testing::WithParamInterface<info_case> {};

// The child's identity, INQUIRY strings, capacity, card kind and bus.
TEST_P(ReadersimInfo, DescribesTheChildAndTheCard)
{
    const info_case& c = GetParam();
    const run_result r = readersim({"--card", c.card, "info"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& line : {std::string("reader     kc31 at PCI 01:00.0"),
                                    std::string("child      PCISTOR\\Disk&Ven_"), std::string("inquiry    vendor \""),
                                    "capacity   " + std::string(c.capacity), "card       " + std::string(c.kind),
                                    "bus        " + std::string(c.bus)})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cards, ReadersimInfo, ::testing::ValuesIn(infos),
                         [](const ::testing::TestParamInfo<info_case>& info) {
                             std::string n = info.param.card;
                             for (char& ch : n)
                                 ch = ch == '-' ? '_' : ch;
                             return n;
                         });

// What is written comes back, also after the card was out of the slot, and --stats counts it.
TEST_F(ReadersimTool, WriteReadAcrossRemovalWithStats)
{
    const std::vector<char> data = pattern(256 * 1024, 5);
    put(path("in.bin"), data);
    const run_result r = readersim({"--chip", "kc31a", "--card", "uhs-sdr50", "--stats", "write", "1000", path("in.bin"),
                                    "read", "1000", "512", path("out1.bin"), "remove", "insert", "read", "1000", "512",
                                    path("out2.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(bytes_of(path("out1.bin")), data);
    EXPECT_EQ(bytes_of(path("out2.bin")), data);
    EXPECT_NE(r.out.find("card removed\ncard ready: SDHC, SDR50\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stats      524288 bytes read, 262144 bytes written, "), std::string::npos) << r.out;
}

// A system sleep powers the reader down and up, idle time passes without requests, info
// shows the device power state, and what was written reads back after the sleep.
TEST_F(ReadersimTool, SleepAndIdleKeepTheData)
{
    const std::vector<char> data = pattern(8 * 512, 9);
    put(path("in.bin"), data);
    const run_result r = readersim({"--card", "sdhc", "write", "64", path("in.bin"), "sleep", "idle", "5", "info",
                                    "read", "64", "8", path("out.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(bytes_of(path("out.bin")), data);
    EXPECT_NE(r.out.find("system in S3, reader in D3\nsystem in S0, reader in D0\nidle 5 s, reader in D0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("power      D0\n"), std::string::npos) << r.out;
    const run_result bad = readersim({"--card", "sdhc", "idle", "-1"});
    EXPECT_EQ(bad.code, 1);
}

// --image: the card is the image's size, shows its contents, and writes go back to it.
TEST_F(ReadersimTool, ImageIsTheCardsContents)
{
    std::vector<char> image = pattern(8 << 20, 9);
    put(path("card.img"), image);
    const std::vector<char> data = pattern(4096, 77);
    put(path("in.bin"), data);
    const run_result r = readersim({"--image", path("card.img"), "info", "read", "3", "2", path("out.bin"), "write",
                                    "100", path("in.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("capacity   16384 sectors"), std::string::npos) << r.out;
    EXPECT_EQ(bytes_of(path("out.bin")), std::vector<char>(image.begin() + 3 * 512, image.begin() + 5 * 512));
    std::copy(data.begin(), data.end(), image.begin() + 100 * 512);
    EXPECT_EQ(bytes_of(path("card.img")), image);
}

// The memory log holds the driver's trace of the run.
TEST_F(ReadersimTool, LogShowsTheDriversTrace)
{
    const run_result r = readersim({"info", "log"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("sd_reset_card : SD capability"), std::string::npos);
}

struct error_case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;
};

class ReadersimErrors : public ReadersimTool, public ::testing::WithParamInterface<error_case> {};

// One line on stderr that says what is wrong, and a non-zero exit.
TEST_P(ReadersimErrors, OneLineAndAnExitCode)
{
    const error_case& c = GetParam();
    std::vector<std::string> args;
    std::ofstream(path("no_clock.txt")) << "base = sdhc\ncsd = 400e00025b5980003fff7f800a400000\n";
    for (const std::string& a : c.args)
        args.push_back(a == "@dir"        ? dir.string()
                       : a == "@missing"  ? path("missing.img")
                       : a == "@no_clock" ? path("no_clock.txt")
                                          : a);
    const run_result r = readersim(args);
    EXPECT_EQ(r.code, c.code);
    const std::string last = r.err.substr(r.err.rfind("readersim: "));
    EXPECT_NE(last.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(last.find('\n'), last.size() - 1) << "one line";
}

const error_case errors[] = {
    {"UnknownChip", {"--chip", "kc99", "info"}, 2, "unknown chip \"kc99\" (kc31 or kc31a)"},
    {"UnknownCard", {"--card", "cf", "info"}, 2, "unknown card kind \"cf\" (sdsc-v1, "},
    {"SizeTheCardCannotHave", {"--card", "sdsc-v2", "--size", "8G", "info"}, 2, "a SDSC card holds"},
    {"UnreadableImage", {"--image", "@dir", "info"}, 2, "cannot open the image"},
    {"UnreadableProfile", {"--card-profile", "@missing", "info"}, 2, "cannot read the card profile"},
    {"LbaBeyondTheCard", {"--card", "sdsc-v1", "read", "1048575", "2", "@missing"}, 1,
     "2 sectors at LBA 1048575 reach beyond the card's 1048576 sectors"},
    // A CSD whose TRAN_SPEED gives no clock fails every identification round.
    {"IdentificationFailed", {"--card-profile", "@no_clock", "info"}, 1,
     "the card failed identification: the driver's trace records failures in sd_check_csd (sd_checks.cpp)"},
    {"EmptySlot", {"remove", "info"}, 1, "the slot is empty"},
    {"BenchWithOthers", {"bench", "info"}, 2, "give it alone"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadersimErrors, ::testing::ValuesIn(errors),
                         [](const ::testing::TestParamInfo<error_case>& info) { return info.param.name; });

} // namespace
