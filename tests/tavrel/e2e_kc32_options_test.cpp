// kc32's and kc53's own option defaults as a started reader holds them, where they differ
// by chip and IC version: the DDR200 phase shifts added to the tuned TX and RX phases
// (kc32 6/1; kc53 1 on TX and the common 0 on RX, its production IC version 3 0x1F on TX).
#include "reader_fixture.h"

#include "tavrel/core/cr.h"

namespace {

using reader_test::ChipId;

struct options_case {
    const char* name;
    ChipId chip;
    uint8_t ic_version;
    UCHAR tx_sft, rx_sft;
};

void PrintTo(const options_case& c, std::ostream* os) { *os << c.name; }

const options_case kCases[] = {
    {"kc32", ChipId::kc32, 0, 6, 1},
    {"kc53_ic1", ChipId::kc53, 1, 1, 0},
    {"kc53_ic3", ChipId::kc53, 3, 0x1F, 0},
};

class E2eKc32Options : public reader_test::ReaderTest, public ::testing::WithParamInterface<options_case> {};

TEST_P(E2eKc32Options, Ddr200PhaseShifts)
{
    const options_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.firmware = [this, v = c.ic_version](hwsim::Machine&) { function().chip().set_ic_version(v); };
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const option& o = ext()->cr->option;
        EXPECT_EQ(o.ddr200_tx_sft, c.tx_sft);
        EXPECT_EQ(o.ddr200_rx_sft, c.rx_sft);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc32Options, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<options_case>& info) { return info.param.name; });

} // namespace
