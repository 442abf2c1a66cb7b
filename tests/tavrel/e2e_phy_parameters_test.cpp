// The PHY words of the parameter record reach the chip: a started kc31a or kc41a (IC
// version 0, which programs PHY 0x1A and 0x1D at its hardware set-up) holds the registry's
// value, or the chip's own default word when the key has none. EIOSPatchEnable reaches the
// PHY's electrical-idle patch (0x19 bit 12 cleared, 0x1F bit 1 set) on the chips that
// take it at their hardware set-up.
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

// The words a started reader holds with the patch off are the chip's own (kc31 writes its
// PHY 0x19 word at set-up, so bit 12 is seen cleared there); the patch changes exactly its
// two bits.
struct eios_case {
    const char* name;
    ChipId chip;
    bool patch;
    uint16_t r19, r1f;
};

void PrintTo(const eios_case& c, std::ostream* os) { *os << c.name; }

const eios_case kEiosCases[] = {
    {"kc31_off", ChipId::kc31, false, 0xFE6C, 0x0000},
    {"kc31_on", ChipId::kc31, true, 0xEE6C, 0x0002},
    {"kc31a_off", ChipId::kc31a, false, 0x0000, 0x0000},
    {"kc31a_on", ChipId::kc31a, true, 0x0000, 0x0002},
    {"kc32_off", ChipId::kc32, false, 0x0000, 0x0000},
    {"kc32_on", ChipId::kc32, true, 0x0000, 0x0002},
    {"kc53_off", ChipId::kc53, false, 0x0000, 0x0000},
    {"kc53_on", ChipId::kc53, true, 0x0000, 0x0002},
};

class E2eEiosPatch : public reader_test::ReaderTest, public ::testing::WithParamInterface<eios_case> {};

TEST_P(E2eEiosPatch, ChipHoldsThePatchedWords)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam().chip;
    if (GetParam().patch)
        setup.parameters = "\"EIOSPatchEnable\"=dword:00000001\n";
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        EXPECT_EQ(chip().phy(0x19), GetParam().r19);
        EXPECT_EQ(chip().phy(0x1F), GetParam().r1f);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eEiosPatch, ::testing::ValuesIn(kEiosCases),
                         [](const ::testing::TestParamInfo<eios_case>& info) { return info.param.name; });

} // namespace
