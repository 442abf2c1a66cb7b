// The card leaves and comes back: while the reader is idle, during a read or a write, and
// with requests waiting from several callers (on kc31, and on kc32 and kc53 through ADMA3
// chains and register batches). Every request completes (the failed ones
// with sense data), the child reports no medium while the slot is empty, the card works
// again once it is back, and the verifier finds nothing held at the end.
#include "e2e_sd_fixture.h"

namespace {

constexpr USHORT LONG_REQUEST = 2040; // about 40 ms at high speed

struct removal_case {
    const char* name;
    unsigned callers; // requests in flight when the card goes (0: the reader is idle)
    bool write;
    reader_test::ChipId chip = reader_test::ChipId::kc31;
    const char* parameters = "";
};

constexpr const char* REGISTER_ROAD = "\"ADMA3Enable\"=dword:00000000\n";

const removal_case cases[] = {
    {"Idle", 0, false},
    {"DuringARead", 1, false},
    {"DuringAWrite", 1, true},
    {"WithRequestsWaiting", 3, false},
    {"Kc32Adma3DuringARead", 1, false, reader_test::ChipId::kc32},
    {"Kc32Adma3DuringAWrite", 1, true, reader_test::ChipId::kc32},
    {"Kc32RegisterDuringAWrite", 1, true, reader_test::ChipId::kc32, REGISTER_ROAD},
    {"Kc32RegisterWithRequestsWaiting", 3, false, reader_test::ChipId::kc32, REGISTER_ROAD},
    {"Kc53Adma3DuringAWrite", 1, true, reader_test::ChipId::kc53},
};

void PrintTo(const removal_case& c, std::ostream* os) { *os << c.name; }

class E2eSdRemoval : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<removal_case> {
protected:
    bool no_medium(const ntsim_test::SrbResult& r) { return r.sense.size() > 12 && (r.sense[2] & 0x0F) == 0x02 && r.sense[12] == 0x3A; }
};

TEST_P(E2eSdRemoval, RequestsCompleteAndTheCardComesBack)
{
    const removal_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.parameters = c.parameters;
    run_sd(setup, [&] {
        std::vector<ntsim_test::SrbResult> results(c.callers);
        std::vector<PKTHREAD> callers;
        for (unsigned i = 0; i < c.callers; i++)
            callers.push_back(kernel.start_thread("caller", [&, i] {
                const ULONG lba = 10000 * (i + 1);
                std::vector<UCHAR> data = pattern(LONG_REQUEST * reader_test::BLOCK, int(i));
                results[i] = c.write ? write(lba, data) : read(lba, LONG_REQUEST, &data);
            }));
        tav_delay_ms(10);
        remove_card();
        for (PKTHREAD t : callers)
            KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
        for (const ntsim_test::SrbResult& r : results)
            if (r.srb_status != SRB_STATUS_SUCCESS) {
                EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
                EXPECT_TRUE(r.srb_status & SRB_STATUS_AUTOSENSE_VALID) << "a failure carries its sense";
            }
        if (c.callers != 0) {
            EXPECT_NE(results[0].srb_status, SRB_STATUS_SUCCESS) << "the card left in the middle of it";
        }
        for (int i = 0; i < 50 && !no_medium(test_unit_ready()); i++)
            tav_delay_ms(100);
        EXPECT_TRUE(no_medium(test_unit_ready()));
        std::vector<UCHAR> got;
        EXPECT_TRUE(no_medium(read(0, 8, &got)));

        insert_card();
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(8192, 9);
        ASSERT_EQ(write(700, data).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(read(700, 16, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, data);
        EXPECT_EQ(card_bytes(700, 8192), data);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eSdRemoval, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<removal_case>& info) { return info.param.name; });

} // namespace
