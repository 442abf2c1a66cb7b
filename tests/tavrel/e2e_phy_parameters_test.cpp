// The PHY words of the parameter record reach the chip: a started kc31a or kc41a (IC
// version 0, which programs PHY 0x1A and 0x1D at its hardware set-up) holds the registry's
// value, or the chip's own default word when the key has none.
#include "reader_fixture.h"

namespace {

using reader_test::ChipId;

struct phy_case {
    const char* name;
    ChipId chip;
    std::string parameters;
    uint16_t r1a, r1d;
};

void PrintTo(const phy_case& c, std::ostream* os) { *os << c.name; }

const phy_case kCases[] = {
    {"kc31a_defaults", ChipId::kc31a, "", 0x2546, 0x0004},
    {"kc31a_registry", ChipId::kc31a, "\"Phy0x1aValue\"=dword:00001357\n\"Phy0x1dValue\"=dword:00000246\n", 0x1357, 0x0246},
    {"kc41a_defaults", ChipId::kc41a, "", 0x2546, 0x0004},
    {"kc41a_registry", ChipId::kc41a, "\"Phy0x1aValue\"=dword:00002468\n\"Phy0x1dValue\"=dword:00000135\n", 0x2468, 0x0135},
};

class E2ePhyParameters : public reader_test::ReaderTest, public ::testing::WithParamInterface<phy_case> {};

TEST_P(E2ePhyParameters, ChipHoldsTheRecordsWords)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam().chip;
    setup.parameters = GetParam().parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        EXPECT_EQ(chip().phy(0x1A), GetParam().r1a);
        EXPECT_EQ(chip().phy(0x1D), GetParam().r1d);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2ePhyParameters, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<phy_case>& info) { return info.param.name; });

} // namespace
