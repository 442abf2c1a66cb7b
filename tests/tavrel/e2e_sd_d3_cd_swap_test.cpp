// With SD card detection kept alive in D3 the driver also learns of a removal from a ready
// card that no longer answers CMD13 while the slot reports a card. A card taken out and
// put back while reads keep the driver busy (so the insertion is seen before the polling
// pass finds the old card silent) is identified anew and serves again.
#include <atomic>

#include "e2e_sd_fixture.h"

namespace {

using hwsim::kc::ChipId;

struct swap_case {
    const char* name;
    ChipId chip;
    ULONG out_ms; // how long the slot stays empty
    bool busy;    // reads keep coming while the card goes and comes back
};

void PrintTo(const swap_case& c, std::ostream* os) { *os << c.name; }

const swap_case cases[] = {
    {"Kc41aQuiet", ChipId::kc41a, 50, false},
    {"Kc41aQuickBusy", ChipId::kc41a, 50, true},
    {"Kc41aSlowBusy", ChipId::kc41a, 1500, true},
    {"Kc51QuickBusy", ChipId::kc51, 50, true},
};

class E2eSdD3CdSwap : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<swap_case> {};

TEST_P(E2eSdD3CdSwap, CardPutBackIsFoundAgain)
{
    const swap_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = "uhs-ddr50";
    setup.parameters = "\"SDD3CDEnable\"=dword:1\n";
    run_sd(setup, [&] {
        write_and_read_back(4000, 1);
        std::atomic<bool> stop{false};
        PKTHREAD reader = nullptr;
        if (c.busy)
            reader = kernel.start_thread("reads", [&] {
                std::vector<UCHAR> data;
                for (ULONG lba = 0; !stop; lba = (lba + 64) % 8192)
                    read(lba, 64, &data);
            });
        tav_delay_ms(30);
        remove_card();
        tav_delay_ms(c.out_ms);
        insert_card();
        tav_delay_ms(2000);
        stop = true;
        if (reader != nullptr)
            KeWaitForSingleObject(reader, Executive, KernelMode, FALSE, nullptr);
        EXPECT_TRUE(wait_ready(10000)) << "the card put back was never found: TEST UNIT READY SRB "
                                       << int(test_unit_ready().srb_status);
        write_and_read_back(4100, 2);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eSdD3CdSwap, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<swap_case>& info) { return std::string(info.param.name); });

} // namespace
