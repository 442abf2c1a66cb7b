// The ADMA3Enable option on chips without the ADMA3 engine (kc31, kc41 and their
// revisions), through readersim as a user sets the option: it is ignored there, and reads
// and writes move every byte on the chip's own DMA, as without the option. The read comes
// first: a failed transfer falls back for the rest of the card's life and would hide the
// fault from later requests.
#include "readersim_fixture.h"

namespace readersim_test {
namespace {

class ReadersimAdma3Option : public ReadersimTool, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReadersimAdma3Option, IgnoredWhereTheChipHasNoAdma3)
{
    const std::vector<char> data = pattern(64 * 512, 9);
    put(path("in.bin"), data);
    const run_result r = readersim({"--chip", GetParam(), "--card", "sdhc", "--param", "ADMA3Enable=1", "read", "0",
                                    "8", path("first.bin"), "write", "300", path("in.bin"), "read", "300", "64",
                                    path("back.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(bytes_of(path("first.bin")).size(), 8u * 512);
    EXPECT_EQ(bytes_of(path("back.bin")), data);
}

INSTANTIATE_TEST_SUITE_P(Chips, ReadersimAdma3Option, ::testing::Values("kc31", "kc31a", "kc41", "kc41a"),
                         [](const auto& i) { return std::string(i.param); });

} // namespace
} // namespace readersim_test
