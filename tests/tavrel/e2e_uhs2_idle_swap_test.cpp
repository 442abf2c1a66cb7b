// A UHS-II card stays usable after an idle period: a card swapped while its link slept is
// identified again on the UHS-II bus, and the D3 card-detect removal check does not take a
// sleeping link for a removed card (a dormant link cannot answer CMD13).
#include "e2e_sd_fixture.h"

namespace {

using hwsim::kc::ChipId;

struct idle_case {
    const char* name;
    ChipId chip;
    bool d3_card_detect;
};

void PrintTo(const idle_case& c, std::ostream* os) { *os << c.name; }

const idle_case cases[] = {
    {"Kc51", ChipId::kc51, false},           {"Kc42a", ChipId::kc42a, false},
    {"Kc51D3CardDetect", ChipId::kc51, true}, {"Kc41aD3CardDetect", ChipId::kc41a, true},
    {"Kc42aD3CardDetect", ChipId::kc42a, true},
};

class E2eUhs2IdleSwap : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<idle_case> {
protected:
    bool sleeping()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return card().uhs2_link()->dormant();
    }
    void expect_on_the_link(const char* when)
    {
        EXPECT_EQ(sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC), SD_TYPE_SD40) << when;
    }
};

TEST_P(E2eUhs2IdleSwap, CardUsableAfterIdleAndAfterASwapWhileAsleep)
{
    const idle_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = "uhs2-b";
    if (c.d3_card_detect)
        setup.parameters = "\"SDD3CDEnable\"=dword:1\n";
    run_sd(
        setup,
        [&] {
            write_and_read_back(4000, 1);
            for (int idle = 0; idle < 2; idle++) {
                tav_delay_ms(10000);
                ASSERT_TRUE(sleeping()) << idle;
                EXPECT_TRUE(sd_record()->flags & CARD_READY) << "still the same card after idle " << idle;
                write_and_read_back(4100 + 100 * idle, 2 + idle);
                expect_on_the_link("after an idle period");
            }
            tav_delay_ms(10000);
            ASSERT_TRUE(sleeping());
            remove_card();
            ASSERT_TRUE(wait_gone());
            insert_card();
            ASSERT_TRUE(wait_ready()) << "the card swapped while its link slept";
            expect_on_the_link("after the swap");
            write_and_read_back(4400, 5);
        },
        [&](cr* core) {
            core->option.dev_aspm_mode = 1;
            core->option.dev_aspm_val = 2;
        });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eUhs2IdleSwap, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<idle_case>& info) { return std::string(info.param.name); });

} // namespace
