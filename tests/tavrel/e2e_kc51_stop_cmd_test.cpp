// kc51's stop after a failed transfer, through the stack: a DMA that fails halts kc51's
// DMA engine until its engine reset (0xFEBF bits 7:6) lets the retried read and the
// requests after it move their data. On the SD roads (ADMA3 and registers) the SD error
// clear resets the engine too; a Memory Stick's error clear does not, so there the stop's
// own reset is what lets the card's data move again when the request is sent again.
#include "e2e_ms_fixture.h"
#include "e2e_sd_fixture.h"

#include <hwsim/kc/dma_engine.h>

namespace {

struct stop_case {
    const char* name;
    const char* parameters;
    bool adma3;
};

void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }

const stop_case cases[] = {
    {"Adma3Road", "", true},
    {"RegisterRoad", "\"ADMA3Enable\"=dword:00000000\n", false},
};

class E2eKc51StopCmd : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<stop_case> {};

TEST_P(E2eKc51StopCmd, FailedDmaRetriedAfterTheEngineReset)
{
    const stop_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = hwsim::kc::ChipId::kc51;
    setup.card = "sdhc";
    setup.parameters = c.parameters;
    run_sd(setup, [&] {
        ASSERT_EQ(core()->adma3_active, c.adma3 ? 1 : 0);
        const std::vector<UCHAR> data = pattern(16 * reader_test::BLOCK, 4);
        fill_card(600, data);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().set_dma_fault();
        }
        std::vector<UCHAR> back;
        ASSERT_EQ(read(600, 16, &back).srb_status, SRB_STATUS_SUCCESS) << "retried after the stop";
        EXPECT_EQ(back, data);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            EXPECT_EQ(chip().dma().halted(), 0);
        }
        const std::vector<UCHAR> more = pattern(8 * reader_test::BLOCK, 5);
        ASSERT_EQ(write(900, more).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(900, 8 * reader_test::BLOCK), more);
    });
}

INSTANTIATE_TEST_SUITE_P(Roads, E2eKc51StopCmd, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<stop_case>& info) { return std::string(info.param.name); });

class E2eKc51MsStopCmd : public e2e_ms::MsReaderTest {};

TEST_F(E2eKc51MsStopCmd, FailedDmaRetriedAfterTheEngineReset)
{
    reader_test::ReaderSetup setup;
    setup.chip = hwsim::kc::ChipId::kc51;
    run_ms(setup, profile("ms-pro-hg"), [&] {
        const std::vector<UCHAR> data = pattern(16 * reader_test::BLOCK, 6);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            ms().media().write(320 * 512ull, data.data(), data.size());
            chip().set_dma_fault();
        }
        // The Memory Stick read reports the failed transfer; the disk class sends it again.
        std::vector<UCHAR> back;
        read(320, 16, &back);
        ASSERT_EQ(read(320, 16, &back).srb_status, SRB_STATUS_SUCCESS) << "sent again after the stop";
        EXPECT_EQ(back, data);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            EXPECT_EQ(chip().dma().halted(), 0);
        }
        const std::vector<UCHAR> more = pattern(8 * reader_test::BLOCK, 7);
        ASSERT_EQ(write(640, more).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ms_bytes(640, 8 * reader_test::BLOCK), more);
    });
}

} // namespace
