// readersim's command line: options, commands with their arguments, sizes.
#include <gtest/gtest.h>

#include "tools/readersim/options.h"

namespace {

using readersim::Options;

// For a row with ok true the error member is never compared, so those rows leave it blank.
struct line_case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    const char* error; // part of the message when refused
};

// Options are read only ahead of the first command: in OptionWithoutValue the word after info is
// taken as a command, so --chip is refused as an unknown one. A repeated --chip or --size is
// refused even with another option in between, while --param may repeat. Each name becomes part of
// a test name, so it must be unique and hold only letters, digits or underscores.
const line_case lines[] = {
    {"Defaults", {"info"}, true, ""},
    {"EveryOption", {"--chip", "kc31a", "--card", "mmc3", "--size", "64M", "--image", "x.img", "--card-profile", "p.txt",
                     "--stats", "info", "read", "0", "8", "out.bin", "remove", "insert", "log"},
     true, ""},
    {"MemoryStickAndLun", {"--card", "sdhc", "--ms", "ms-xc", "--lun", "0x1", "info"}, true, ""},
    {"LunBeyondSeven", {"--lun", "8", "info"}, false, "bad LUN \"8\" (0 to 7)"},
    {"UnknownMachine", {"--machine", "server", "info"}, false, "bad machine \"server\" (laptop or desktop)"},
    {"NoCommand", {"--stats"}, false, "no command"},
    {"UnknownOption", {"--fast", "info"}, false, "unknown option --fast"},
    {"UnknownCommand", {"info", "format"}, false, "unknown command \"format\""},
    {"MissingArgument", {"read", "0", "8"}, false, "read LBA COUNT FILE"},
    {"OptionWithoutValue", {"info", "--chip"}, false, "unknown command \"--chip\""},
    {"ValueMissingAtEnd", {"--card"}, false, "--card needs a value"},
    {"BadSize", {"--size", "8Q", "info"}, false, "bad size \"8Q\""},
    {"ZeroSize", {"--size", "0", "info"}, false, "bad size \"0\""},
    {"HexSize", {"--size", "0x1000", "info"}, true, ""},
    {"ChipTwice", {"--chip", "kc31", "--chip", "kc32", "info"}, false, "--chip is given twice"},
    {"SizeTwice", {"--size", "8G", "--card", "sdhc", "--size", "4G", "info"}, false, "--size is given twice"},
    {"ParamsRepeat", {"--param", "dbg=1", "--param", "dbgmem=2", "info"}, true, ""},
};

class ReadersimCommandLine : public ::testing::TestWithParam<line_case> {};

TEST_P(ReadersimCommandLine, ParsedOrRefusedWithTheReason)
{
    const line_case& c = GetParam();
    Options o;
    std::string error;
    // A wrong outcome ends the test here, so the message is examined only after a refusal that was
    // expected.
    ASSERT_EQ(readersim::parse_options(c.args, &o, &error), c.ok) << error;
    if (!c.ok) {
        // A substring match, so a row needs just the telling part of the message.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadersimCommandLine, ::testing::ValuesIn(lines),
                         [](const ::testing::TestParamInfo<line_case>& info) { return info.param.name; });

// The parameterised cases register under the Cases/ prefix, so this plain test can share their
// suite name without using their fixture.
TEST(ReadersimCommandLine, OptionsAndCommandsInOrder)
{
    Options o;
    std::string error;
    ASSERT_TRUE(readersim::parse_options({"--chip", "kc31a", "--card", "emmc4", "--size", "8G", "--stats", "write", "16",
                                          "in.bin", "read", "16", "4", "out.bin"},
                                         &o, &error));
    EXPECT_EQ(o.chip, "kc31a");
    EXPECT_EQ(o.card, "emmc4");
    EXPECT_EQ(o.size, 8ull << 30);
    EXPECT_TRUE(o.stats);
    // The count is asserted because the lines below index both commands; a shorter list would be
    // read past its end.
    ASSERT_EQ(o.commands.size(), 2u);
    EXPECT_EQ(o.commands[0].name, "write");
    // No separator stands between commands: write takes two words and read three, so the word
    // after in.bin starts the next command.
    EXPECT_EQ(o.commands[0].args, (std::vector<std::string>{"16", "in.bin"}));
    EXPECT_EQ(o.commands[1].args, (std::vector<std::string>{"16", "4", "out.bin"}));
}

TEST(ReadersimSize, Table)
{
    // Suffixes are powers of 1024 in either case, and hex digits may precede one: 0x10M is 16 *
    // 2^20 = 16777216. 99999999999T is refused because the product, about 1.1 * 10^23, exceeds 64
    // bits.
    const struct {
        const char* text;
        bool ok;
        uint64_t bytes;
    } cases[] = {{"4096", true, 4096},        {"512K", true, 512ull << 10}, {"64m", true, 64ull << 20},
                 {"8G", true, 8ull << 30},     {"2T", true, 2ull << 40},     {"", false, 0},
                 {"G", false, 0},              {"8GB", false, 0},            {"-1", false, 0},
                 {"99999999999T", false, 0},   {"1.5G", false, 0},         {"0x1000", true, 4096},
                 {"0x10M", true, 16ull << 20}, {"0x", false, 0},           {"0xG", false, 0}};
    for (const auto& c : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(readersim::parse_size(c.text, &bytes), c.ok) << c.text;
        // After a refusal the output value is left unchecked, so the table's 0 there is only a
        // filler.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

} // namespace
