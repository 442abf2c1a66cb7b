// A card taken out while the driver is still identifying it and put straight back: the
// identification the removal cut short fails, the driver drops that failure when it
// notices the removal and identifies the card again, and readersim reports the card
// ready.
#include "readersim_fixture.h"

namespace {

using readersim_test::ReadersimTool;
using readersim_test::readersim;
using readersim_test::run_result;

struct reinsert_case {
    const char* name;
    std::vector<std::string> args;
    const char* ready;
};

class ReadersimReinsert : public ReadersimTool, public ::testing::WithParamInterface<reinsert_case> {};

TEST_P(ReadersimReinsert, QuickReinsertAfterIdleIsReady)
{
    std::vector<std::string> args = GetParam().args;
    for (const char* a : {"idle", "1", "remove", "insert", "info"})
        args.push_back(a);
    const run_result r = readersim(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::string("card ready: ") + GetParam().ready), std::string::npos) << r.out;
}

const reinsert_case reinserts[] = {
    {"Sdhc", {"--card", "sdhc"}, "SDHC"},
    {"Emmc", {"--card", "emmc51"}, "MMC"},
    {"MemoryStick", {"--card", "ms-pro"}, "Memory Stick PRO"},
};

INSTANTIATE_TEST_SUITE_P(Cards, ReadersimReinsert, ::testing::ValuesIn(reinserts),
                         [](const ::testing::TestParamInfo<reinsert_case>& info) { return info.param.name; });

// A card that fails every identification still says so after a removal and re-insertion.
TEST_F(ReadersimTool, FailureAfterReinsertIsStillReported)
{
    const run_result r = readersim({"--card", "sduc", "idle", "1", "remove", "insert"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the kc31 does not take SDUC cards"), std::string::npos) << r.err;
}

} // namespace
