// info tells the power state the reader was in when it began: its own requests wake a
// reader in runtime D3, and the line says so.
#include "readersim_fixture.h"

namespace {

using readersim_test::ReadersimTool;
using readersim_test::readersim;
using readersim_test::run_result;

TEST_F(ReadersimTool, InfoTellsTheStateItFoundAndTheWake)
{
    const run_result asleep = readersim({"--param", "RTD3Enable=1", "idle", "60", "info"});
    EXPECT_EQ(asleep.code, 0) << asleep.err;
    EXPECT_EQ(asleep.out.rfind("idle 60 s, reader in D3\n", 0), 0u) << asleep.out;
    EXPECT_NE(asleep.out.find("\npower      D3 when info began, woken to D0 by its requests\n"), std::string::npos)
        << asleep.out;

    const run_result awake = readersim({"--machine", "desktop", "idle", "60", "info"});
    EXPECT_EQ(awake.code, 0) << awake.err;
    EXPECT_NE(awake.out.find("\npower      D0\n"), std::string::npos) << awake.out;
}

} // namespace
