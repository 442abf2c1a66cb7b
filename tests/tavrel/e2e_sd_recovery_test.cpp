// Recovery of failed transfers through the whole driver, with faults armed on the card:
// CRC errors are retried after a re-tune, then a reset, then a step down; time-outs and
// busy cards are reset; what the card never took is reported as failed with the medium
// error sense, and every write reported done is on the card. kc32 and kc53 recover the same
// way on their ADMA3 chains and register batches (their SDR104 clock is 206 MHz).
#include <hwsim/cards/faults.h>

#include "e2e_sd_fixture.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::cards::FaultPhase;

constexpr ULONG LBA = 1000;
constexpr USHORT SECTORS = 16;

Fault data_fault(FaultKind kind, uint8_t command, unsigned times)
{
    return Fault{kind, command, false, 1, times, FaultPhase::Data, 3};
}
Fault command_fault(FaultKind kind, uint8_t command, hwsim::Nanoseconds busy = hwsim::cards::kForever)
{
    return Fault{kind, command, false, 1, 1, FaultPhase::Command, 0, busy};
}

struct recovery_case {
    const char* name;
    const char* card;
    bool write;
    Fault fault;
    // expected
    bool done;          // the request succeeded
    UCHAR asc;          // medium-error ASC when it did not (0x11 read, 0x0C write)
    ULONG mode;         // sd_type mode bits after the request
    ULONG clock;        // sd_clock after it
    bool no_uhs1;       // the card was stepped down for good
    reader_test::ChipId chip = reader_test::ChipId::kc31;
    const char* parameters = "";
};

constexpr const char* REGISTER_ROAD = "\"ADMA3Enable\"=dword:00000000\n";
constexpr reader_test::ChipId KC32 = reader_test::ChipId::kc32;
constexpr reader_test::ChipId KC53 = reader_test::ChipId::kc53;

constexpr ULONG HS = SD_TYPE_HS;
constexpr ULONG SDR104 = SD_TYPE_SDR104;

const recovery_case cases[] = {
    // One CRC error: the first rung re-tunes 20 MHz lower and the retry succeeds.
    {"ReadCrcHighSpeedRetuned", "sdhc", false, data_fault(FaultKind::DataCrc, 18, 1), true, 0, HS, 78, false},
    {"ReadCrcSdr104Retuned", "uhs-sdr104", false, data_fault(FaultKind::DataCrc, 18, 1), true, 0, SDR104, 183, false},
    {"WriteCrcRetuned", "sdhc", true, data_fault(FaultKind::DataCrc, 25, 1), true, 0, HS, 78, false},
    // CRC errors on every try: re-tune, reset, step down and reset, then give up.
    {"ReadCrcSdr104SteppedDown", "uhs-sdr104", false, data_fault(FaultKind::DataCrc, 18, 0), false, 0x11, HS, 98, true},
    {"ReadCrcHighSpeedGivesUp", "sdhc", false, data_fault(FaultKind::DataCrc, 18, 0), false, 0x11, HS, 98, false},
    {"WriteCrcGivesUp", "sdhc", true, data_fault(FaultKind::DataCrc, 25, 0), false, 0x0C, HS, 98, false},
    // Without a CRC error the card is reset and the request tried again.
    {"ReadTimeOutReset", "sdhc", false, command_fault(FaultKind::NoResponse, 18), true, 0, HS, 98, false},
    {"WriteTimeOutReset", "sdhc", true, command_fault(FaultKind::NoResponse, 25), true, 0, HS, 98, false},
    {"WriteBusyForeverReset", "sdhc", true, data_fault(FaultKind::Busy, 25, 1), true, 0, HS, 98, false},
    // A stop that stays busy past its time-out fails the next request's preparation.
    {"StopBusyReset", "sdhc", false, command_fault(FaultKind::Busy, 12, 5000000000ull), true, 0, HS, 98, false},
    // kc32 and kc53.
    {"Kc32Adma3ReadCrcRetuned", "uhs-sdr104", false, data_fault(FaultKind::DataCrc, 18, 1), true, 0, SDR104, 186, false, KC32},
    {"Kc32Adma3WriteCrcGivesUp", "sdhc", true, data_fault(FaultKind::DataCrc, 25, 0), false, 0x0C, HS, 98, false, KC32},
    {"Kc32Adma3ReadTimeOutReset", "sdhc", false, command_fault(FaultKind::NoResponse, 18), true, 0, HS, 98, false, KC32},
    {"Kc32Adma3WriteBusyForeverReset", "sdhc", true, data_fault(FaultKind::Busy, 25, 1), true, 0, HS, 98, false, KC32},
    {"Kc32RegisterReadCrcSteppedDown", "uhs-sdr104", false, data_fault(FaultKind::DataCrc, 18, 0), false, 0x11, HS, 98, true,
     KC32, REGISTER_ROAD},
    {"Kc32RegisterWriteTimeOutReset", "sdhc", true, command_fault(FaultKind::NoResponse, 25), true, 0, HS, 98, false, KC32,
     REGISTER_ROAD},
    {"Kc53Adma3WriteCrcRetuned", "uhs-sdr104", true, data_fault(FaultKind::DataCrc, 25, 1), true, 0, SDR104, 186, false, KC53},
};

void PrintTo(const recovery_case& c, std::ostream* os) { *os << c.name; }

class E2eSdRecovery : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<recovery_case> {};

TEST_P(E2eSdRecovery, RetriedOrReportedFailed)
{
    const recovery_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.card = c.card;
    setup.chip = c.chip;
    setup.parameters = c.parameters;
    run_sd(setup, [&] {
        const std::vector<UCHAR> data = pattern(SECTORS * reader_test::BLOCK, 7);
        std::vector<UCHAR> before(SECTORS * reader_test::BLOCK, 0xEE);
        if (c.fault.command == 12) { // open a read for the stop to end
            std::vector<UCHAR> d;
            ASSERT_EQ(read(5000, 8, &d).srb_status, SRB_STATUS_SUCCESS);
        }
        fill_card(LBA, c.write ? before : data);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            card().faults().add(c.fault);
        }
        std::vector<UCHAR> got;
        const ntsim_test::SrbResult r = c.write ? write(LBA, data) : read(LBA, SECTORS, &got);
        if (c.done) {
            EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(c.write ? card_bytes(LBA, ULONG(data.size())) : got, data);
        } else {
            EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
            ASSERT_GE(r.sense.size(), 14u);
            EXPECT_EQ(r.sense[2] & 0x0F, 0x03) << "medium error";
            EXPECT_EQ(r.sense[12], c.asc);
        }
        EXPECT_EQ(sd()->sd_type & 0x7F01, c.mode);
        EXPECT_EQ(sd()->sd_clock, c.clock);
        EXPECT_EQ((sd_record()->fallback_flags & SD_FB_NO_UHS1) != 0, c.no_uhs1);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eSdRecovery, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<recovery_case>& info) { return info.param.name; });

// Writes around one that the card never takes: those reported done are on the card, the
// failed one is reported failed and the card is usable afterwards.
TEST_F(E2eSdRecovery, WritesReportedDoneAreOnTheCard)
{
    reader_test::ReaderSetup setup;
    setup.card = "uhs-sdr104";
    run_sd(setup, [&] {
        const std::vector<UCHAR> first = pattern(8192, 1), failed = pattern(8192, 2), last = pattern(8192, 3);
        ASSERT_EQ(write(100, first).srb_status, SRB_STATUS_SUCCESS);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            card().faults().add(data_fault(FaultKind::DataCrc, 25, 0));
        }
        EXPECT_EQ(SRB_STATUS(write(300, failed).srb_status), SRB_STATUS_ERROR);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            card().faults().clear();
        }
        ASSERT_EQ(write(500, last).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(100, 8192), first);
        EXPECT_EQ(card_bytes(500, 8192), last);
        std::vector<UCHAR> got;
        ASSERT_EQ(read(100, 16, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, first);
    });
}

} // namespace
